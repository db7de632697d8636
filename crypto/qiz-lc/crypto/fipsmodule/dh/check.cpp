// Checks of DH parameters and of a peer's public value.
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/ctx_for_call.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/dh/internal.hpp"

namespace {

constexpr unsigned kMaxDhModulusBits = 10000;

bool params_are_sound(const DH* dh) {
  if (dh->p == nullptr || dh->g == nullptr || BN_is_negative(dh->p) || !BN_is_odd(dh->p) ||
      BN_num_bits(dh->p) > kMaxDhModulusBits) {
    return false;
  }
  if (dh->q != nullptr && (BN_is_negative(dh->q) || BN_ucmp(dh->q, dh->p) > 0)) {
    return false;
  }
  return !BN_is_negative(dh->g) && !BN_is_zero(dh->g) && BN_ucmp(dh->g, dh->p) < 0;
}

}  // namespace

int dh_check_params_fast(const DH* dh) {
  if (!params_are_sound(dh)) {
    OPENSSL_PUT_ERROR(DH, DH_R_INVALID_PARAMETERS);
    return 0;
  }
  return 1;
}

int DH_check_pub_key(const DH* dh, const BIGNUM* pub_key, int* out_flags) {
  *out_flags = 0;
  if (!dh_check_params_fast(dh)) {
    return 0;
  }
  qiz::lc::bn::CtxForCall ctx(nullptr);
  if (ctx.get() == nullptr) {
    return 0;
  }
  BN_CTX_start(ctx.get());
  BIGNUM* tmp = BN_CTX_get(ctx.get());
  int ok = tmp != nullptr && BN_copy(tmp, dh->p) && BN_sub_word(tmp, 1);
  if (ok) {
    if (BN_cmp_word(pub_key, 1) <= 0) {
      *out_flags |= DH_CHECK_PUBKEY_TOO_SMALL;
    }
    if (BN_cmp(pub_key, tmp) >= 0) {
      *out_flags |= DH_CHECK_PUBKEY_TOO_LARGE;
    }
  }
  // A value in range may still lie outside the order-q subgroup; one that
  // is not reduced cannot be raised, and its flags already refuse it.
  const bool reduced = !BN_is_negative(pub_key) && BN_cmp(pub_key, dh->p) < 0;
  if (ok && dh->q != nullptr && reduced) {
    ok = BN_mod_exp_mont(tmp, pub_key, dh->q, dh->p, ctx.get(), nullptr);
    if (ok && !BN_is_one(tmp)) {
      *out_flags |= DH_CHECK_PUBKEY_INVALID;
    }
  }
  BN_CTX_end(ctx.get());
  return ok;
}
