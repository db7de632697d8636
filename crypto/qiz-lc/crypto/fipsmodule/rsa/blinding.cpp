// Blinding factors for the private-key transform.
#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rsa/internal.hpp"

namespace {

// A counter at this value draws a new factor at the next use.
constexpr int kRedrawAtNextUse = 31;

}  // namespace

BN_BLINDING* BN_BLINDING_new(void) {
  auto* blinding = static_cast<BN_BLINDING*>(OPENSSL_zalloc(sizeof(BN_BLINDING)));
  if (blinding == nullptr) {
    return nullptr;
  }
  blinding->A = BN_new();
  blinding->Ai = BN_new();
  if (blinding->A == nullptr || blinding->Ai == nullptr) {
    BN_BLINDING_free(blinding);
    return nullptr;
  }
  blinding->counter = kRedrawAtNextUse;
  return blinding;
}

void BN_BLINDING_free(BN_BLINDING* blinding) {
  if (blinding == nullptr) {
    return;
  }
  BN_free(blinding->A);
  BN_free(blinding->Ai);
  BN_CTX_free(blinding->ctx);
  OPENSSL_free(blinding);
}

void BN_BLINDING_invalidate(BN_BLINDING* blinding) { blinding->counter = kRedrawAtNextUse; }

namespace {

// A = r^e and Ai = r^-1 in Montgomery form for a fresh random r.
bool draw_factor(BN_BLINDING* blinding, const BIGNUM* e, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  // A random A read as a Montgomery value stands for r = A R^-1, whose inverse
  // A^-1 R is then A^-1 in Montgomery form; r itself is the plain A.
  BN_CTX_start(ctx);
  BIGNUM* reduced = BN_CTX_get(ctx);
  int no_inverse = 0;
  const bool ok = reduced != nullptr && BN_rand_range_ex(blinding->A, 1, &mont->N) &&
                  BN_from_montgomery(reduced, blinding->A, mont, ctx) &&
                  BN_mod_inverse_blinded(blinding->Ai, &no_inverse, reduced, mont, ctx) &&
                  BN_mod_exp_mont(blinding->A, blinding->A, e, &mont->N, ctx, mont) &&
                  BN_to_montgomery(blinding->A, blinding->A, mont, ctx);
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

int BN_BLINDING_convert(BIGNUM* x, BN_BLINDING* blinding, const BIGNUM* e, const BN_MONT_CTX* mont,
                        BN_CTX* ctx) {
  bool ok = true;
  if (++blinding->counter == kRedrawAtNextUse + 1) {
    ok = draw_factor(blinding, e, mont, ctx);
    if (!ok) {
      OPENSSL_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    }
    blinding->counter = 0;
  } else {
    ok = BN_mod_mul_montgomery(blinding->A, blinding->A, blinding->A, mont, ctx) &&
         BN_mod_mul_montgomery(blinding->Ai, blinding->Ai, blinding->Ai, mont, ctx);
  }
  ok = ok && BN_mod_mul_montgomery(x, x, blinding->A, mont, ctx);
  if (!ok) {
    BN_BLINDING_invalidate(blinding);
    return 0;
  }
  return 1;
}

int BN_BLINDING_invert(BIGNUM* x, const BN_BLINDING* blinding, const BN_MONT_CTX* mont, BN_CTX* ctx) {
  return BN_mod_mul_montgomery(x, x, blinding->Ai, mont, ctx);
}
