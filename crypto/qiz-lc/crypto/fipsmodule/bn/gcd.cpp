// GCD and modular inverses on the public interface: the variable-time
// binary inverse for odd moduli, the blinded inverse that hides its input
// from it, and the general inverse that picks a route by the modulus.
#include <memory>

#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace {

struct GcdBnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using OwnedBn = std::unique_ptr<BIGNUM, GcdBnFree>;

// Strips the trailing zero bits of value, halving coefficient modulo the odd
// n with each one, so that coefficient * a = value (mod n) keeps holding.
bool halve_out_twos(BIGNUM* value, BIGNUM* coefficient, const BIGNUM* n) {
  int shift = 0;
  while (!BN_is_bit_set(value, shift)) {
    ++shift;
    if (BN_is_odd(coefficient) && !BN_uadd(coefficient, coefficient, n)) {
      return false;
    }
    if (!BN_rshift1(coefficient, coefficient)) {
      return false;
    }
  }
  return shift == 0 || BN_rshift(value, value, shift);
}

}  // namespace

int BN_gcd(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  unsigned shift = 0;
  return qiz::lc::bn::bn_gcd_consttime(r, &shift, a, b, ctx) &&
         BN_lshift(r, r, static_cast<int>(shift));
}

int BN_mod_inverse_odd(BIGNUM* out, int* out_no_inverse, const BIGNUM* a, const BIGNUM* n,
                       BN_CTX* ctx) {
  *out_no_inverse = 0;
  if (!BN_is_odd(n)) {
    OPENSSL_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(a) || BN_cmp(a, n) >= 0) {
    OPENSSL_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  // Invariants: X a = B and Y a = -A (mod n), A odd.
  BN_CTX_start(ctx);
  BIGNUM* A = BN_CTX_get(ctx);
  BIGNUM* B = BN_CTX_get(ctx);
  BIGNUM* X = BN_CTX_get(ctx);
  BIGNUM* Y = BN_CTX_get(ctx);
  int ok = Y != nullptr && BN_one(X) && BN_copy(B, a) != nullptr && BN_copy(A, n) != nullptr;
  if (ok) {
    BN_zero(Y);
    A->neg = 0;
  }
  while (ok && !BN_is_zero(B)) {
    ok = halve_out_twos(B, X, n) && halve_out_twos(A, Y, n);
    if (!ok) {
      break;
    }
    if (BN_ucmp(B, A) >= 0) {
      ok = BN_uadd(X, X, Y) && BN_usub(B, B, A);
    } else {
      ok = BN_uadd(Y, Y, X) && BN_usub(A, A, B);
    }
  }
  if (ok && !BN_is_one(A)) {
    *out_no_inverse = 1;
    OPENSSL_PUT_ERROR(BN, BN_R_NO_INVERSE);
    ok = 0;
  }
  if (ok) {
    // Y a = -1, so the inverse is n - Y. Y ends within a few multiples of
    // n: subtracting n brings it down without a division's scratch.
    while (ok && BN_ucmp(Y, n) > 0) {
      ok = BN_usub(Y, Y, n);
    }
    ok = ok && BN_sub(Y, n, Y);
    if (ok && (BN_is_negative(Y) || BN_ucmp(Y, n) >= 0)) {
      ok = BN_nnmod(Y, Y, n, ctx);
    }
    ok = ok && BN_copy(out, Y) != nullptr;
  }
  BN_CTX_end(ctx);
  return ok;
}

BIGNUM* BN_mod_inverse(BIGNUM* out, const BIGNUM* a, const BIGNUM* n, BN_CTX* ctx) {
  OwnedBn new_out;
  if (out == nullptr) {
    new_out.reset(BN_new());
    if (new_out == nullptr) {
      return nullptr;
    }
    out = new_out.get();
  }
  OwnedBn a_reduced;
  if (BN_is_negative(a) || BN_cmp(a, n) >= 0) {
    a_reduced.reset(BN_dup(a));
    if (a_reduced == nullptr || !BN_nnmod(a_reduced.get(), a_reduced.get(), n, ctx)) {
      return nullptr;
    }
    a = a_reduced.get();
  }
  int no_inverse = 0;
  const int ok = BN_is_odd(n) ? BN_mod_inverse_odd(out, &no_inverse, a, n, ctx)
                              : qiz::lc::bn::bn_mod_inverse_consttime(out, &no_inverse, a, n, ctx);
  if (!ok) {
    return nullptr;
  }
  new_out.release();
  return out;
}

int BN_mod_inverse_blinded(BIGNUM* out, int* out_no_inverse, const BIGNUM* a,
                           const BN_MONT_CTX* mont, BN_CTX* ctx) {
  *out_no_inverse = 0;
  if (!qiz::lc::bn::bn_is_reduced_declassified(a, &mont->N)) {
    OPENSSL_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  BN_CTX_start(ctx);
  BIGNUM* blinding = BN_CTX_get(ctx);
  bool ok = blinding != nullptr && BN_rand_range_ex(blinding, 1, &mont->N) &&
            BN_mod_mul_montgomery(out, blinding, a, mont, ctx);
  if (ok) {
    // a b R^(-1) with a uniform b tells nothing about a.
    qiz::lc::declassify(out->d, sizeof(BN_ULONG) * static_cast<std::size_t>(out->width));
    ok = BN_mod_inverse_odd(out, out_no_inverse, out, &mont->N, ctx) &&
         BN_mod_mul_montgomery(out, blinding, out, mont, ctx);
  }
  BN_CTX_end(ctx);
  return ok ? 1 : 0;
}
