// Fixed-size subtractive Karatsuba products and squares of 16, 24 and 32
// words, on 8- and 12-word column-wise bases. The signs of the half differences are masks,
// so time and memory accesses depend on nothing but the sizes.
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::bn {

namespace {

// r = |a - b| over n words; returns all ones when a < b, else zero.
BN_ULONG abs_diff(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
  const BN_ULONG negative = 0 - bn_sub_words(r, a, b, n);
  // Two's complement negation by mask: invert, then add the mask's low bit.
  BN_ULONG carry = negative & 1;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = CRYPTO_addc_u64(r[i] ^ negative, 0, carry, &carry);
  }
  return negative;
}

// With z = z_low (2n words) then z_high (2n words) and p the 2n-word product
// of the half differences: z += (z_low + z_high +- p) 2^(64 n), subtracting
// p when negative is all ones. The middle term is formed over p first, as z
// overlaps where it is added.
void add_middle(BN_ULONG* z, BN_ULONG* p, BN_ULONG negative, std::size_t n) {
  BN_ULONG sum_carry = 0;
  BN_ULONG p_carry = negative & 1;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const BN_ULONG sum = CRYPTO_addc_u64(z[i], z[2 * n + i], sum_carry, &sum_carry);
    p[i] = CRYPTO_addc_u64(sum, p[i] ^ negative, p_carry, &p_carry);
  }
  // The middle term is below 2^(128 n + 1): its top word is 0 or 1.
  BN_ULONG top = sum_carry + p_carry + negative;
  BN_ULONG carry = 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    z[n + i] = CRYPTO_addc_u64(z[n + i], p[i], carry, &carry);
  }
  for (std::size_t i = 3 * n; i < 4 * n; ++i) {
    z[i] = CRYPTO_addc_u64(z[i], top, carry, &carry);
    top = 0;
  }
}

// z (4n words) = x y for 2n-word operands; t holds 4n words plus what mul
// needs for n-word halves.
template <std::size_t n, typename HalfMul>
void karatsuba_mul(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t, HalfMul mul) {
  BN_ULONG* const inner = t + 4 * n;
  mul(z, x, y, inner);
  mul(z + 2 * n, x + n, y + n, inner);
  // (x_low - x_high)(y_high - y_low) = x_low y_high + x_high y_low - z_low - z_high.
  const BN_ULONG x_negative = abs_diff(t, x, x + n, n);
  const BN_ULONG y_negative = abs_diff(t + n, y + n, y, n);
  mul(t + 2 * n, t, t + n, inner);
  add_middle(z, t + 2 * n, x_negative ^ y_negative, n);
}

// z (4n words) = x^2 for a 2n-word x; t holds 3n words plus what sqr needs.
// The middle term x_low^2 + x_high^2 - (x_low - x_high)^2 has no sign to track.
template <std::size_t n, typename HalfSqr>
void karatsuba_sqr(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t, HalfSqr sqr) {
  BN_ULONG* const inner = t + 3 * n;
  sqr(z, x, inner);
  sqr(z + 2 * n, x + n, inner);
  abs_diff(t, x, x + n, n);
  sqr(t + n, t, inner);
  add_middle(z, t + n, ~BN_ULONG{0}, n);
}

void mul_8(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG*) {
  bn_mul_8x8_words(z, x, y);
}
void sqr_8(BN_ULONG* z, const BN_ULONG* x, BN_ULONG*) { bn_sqr_8_words(z, x); }
void mul_12(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG*) {
  bn_mul_comba12(z, x, y);
}
void sqr_12(BN_ULONG* z, const BN_ULONG* x, BN_ULONG*) { bn_sqr_comba12(z, x); }

}  // namespace

void bn_mul_8x8_words(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y) {
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    bn_mul_8x8_words_neon(z, x, y);
    return;
  }
#endif
  bn_mul_comba8(z, x, y);
}

void bn_sqr_8_words(BN_ULONG* z, const BN_ULONG* x) {
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    bn_sqr_8_words_neon(z, x);
    return;
  }
#endif
  bn_sqr_comba8(z, x);
}

void bn_karatsuba_mul_16(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t) {
  karatsuba_mul<8>(z, x, y, t, mul_8);
}

void bn_karatsuba_sqr_16(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t) {
  karatsuba_sqr<8>(z, x, t, sqr_8);
}

void bn_karatsuba_mul_24(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t) {
  karatsuba_mul<12>(z, x, y, t, mul_12);
}

void bn_karatsuba_sqr_24(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t) {
  karatsuba_sqr<12>(z, x, t, sqr_12);
}

void bn_karatsuba_mul_32(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y, BN_ULONG* t) {
  karatsuba_mul<16>(z, x, y, t, bn_karatsuba_mul_16);
}

void bn_karatsuba_sqr_32(BN_ULONG* z, const BN_ULONG* x, BN_ULONG* t) {
  karatsuba_sqr<16>(z, x, t, bn_karatsuba_sqr_16);
}

}  // namespace qiz::lc::bn
