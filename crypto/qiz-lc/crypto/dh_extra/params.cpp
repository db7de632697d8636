// DH parameter generation: a safe prime p with the generator given.
#include <qiz-lc/dh.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

constexpr int kMaxPrimeBits = 10000;

// The residue class of p for which g generates the quadratic residues, or
// for other generators simply p odd.
bool set_residue(BIGNUM* add, BIGNUM* rem, int generator) {
  switch (generator) {
    case DH_GENERATOR_2:
      return BN_set_word(add, 24) && BN_set_word(rem, 11);
    case DH_GENERATOR_5:
      return BN_set_word(add, 10) && BN_set_word(rem, 3);
    default:
      return BN_set_word(add, 2) && BN_set_word(rem, 1);
  }
}

bool ensure_number(BIGNUM** field) {
  if (*field == nullptr) {
    *field = BN_new();
  }
  return *field != nullptr;
}

}  // namespace

int DH_generate_parameters_ex(DH* dh, int prime_bits, int generator, BN_GENCB* cb) {
  if (prime_bits < 1 || prime_bits > kMaxPrimeBits) {
    OPENSSL_PUT_ERROR(DH, DH_R_MODULUS_TOO_LARGE);
    return 0;
  }
  qiz::lc::bn::CtxForCall ctx(nullptr);
  if (ctx.get() == nullptr) {
    OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
    return 0;
  }
  BN_CTX_start(ctx.get());
  BIGNUM* add = BN_CTX_get(ctx.get());
  BIGNUM* rem = BN_CTX_get(ctx.get());
  int ok = 0;
  if (add == nullptr || !ensure_number(&dh->p) || !ensure_number(&dh->g)) {
    OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
  } else if (generator <= 1) {
    OPENSSL_PUT_ERROR(DH, DH_R_BAD_GENERATOR);
    OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
  } else {
    // p is about to change under the cached context, and an old q would
    // describe a subgroup of another group.
    BN_MONT_CTX_free(dh->method_mont_p);
    dh->method_mont_p = nullptr;
    BN_free(dh->q);
    dh->q = nullptr;
    ok = set_residue(add, rem, generator) &&
         BN_generate_prime_ex(dh->p, prime_bits, 1, add, rem, cb) && BN_GENCB_call(cb, 3, 0) &&
         BN_set_word(dh->g, static_cast<BN_ULONG>(generator));
    if (!ok) {
      OPENSSL_PUT_ERROR(DH, ERR_LIB_BN);
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}
