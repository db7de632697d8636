// The product kernel of the plain twins: a two-level Karatsuba split (128-bit
// halves, then 64-bit words) with the signs of the half differences taken
// as masks, and the products of the differences formed from four 32 x 32-bit
// multiplications, so fewer whole-word multiplies are needed; the fold's
// products by 38 are formed on 32-bit halves. Same folded results as the
// schoolbook kernel.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/fe25519.hpp"

namespace qiz::lc::curve25519 {

struct KaratsubaKernel {
  // 38 h from the two 32-bit halves of h: two products below 2^38.
  static crypto_dword_t times38(std::uint64_t h) {
    return (static_cast<crypto_dword_t>((h >> 32) * 38) << 32) + (h & 0xffffffff) * 38;
  }

  // |a - b| and its sign (all ones when b > a), over n words.
  template <int n>
  static std::uint64_t abs_difference(std::uint64_t out[n], const std::uint64_t* a, const std::uint64_t* b) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < n; ++i) {
      out[i] = sbb(a[i], b[i], borrow);
    }
    const std::uint64_t sign = constant_time_mask_w(borrow);
    std::uint64_t carry = borrow;
    for (int i = 0; i < n; ++i) {
      out[i] = adc(out[i] ^ sign, 0, carry);
    }
    return sign;
  }

  static crypto_dword_t mul_by_halves(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    const crypto_dword_t middle = static_cast<crypto_dword_t>(a0 * b1) + a1 * b0;
    return (static_cast<crypto_dword_t>(a1 * b1) << 64) + (middle << 32) + a0 * b0;
  }

  // Adds (or, under `negate`, subtracts) n-word y into the m-word x at word
  // `at`, modulo 2^(64 m).
  template <int m, int n>
  static void accumulate(std::uint64_t* x, int at, const std::uint64_t* y, std::uint64_t negate) {
    std::uint64_t carry = negate & 1;
    for (int i = at; i < m; ++i) {
      const std::uint64_t word = i - at < n ? y[i - at] : 0;
      x[i] = adc(x[i], word ^ negate, carry);
    }
  }

  // 128 x 128 -> 256 bits: x0 y0, x1 y1 and (x0 - x1)(y0 - y1).
  static void mul128(std::uint64_t out[4], const std::uint64_t x[2], const std::uint64_t y[2]) {
    const crypto_dword_t low = static_cast<crypto_dword_t>(x[0]) * y[0];
    const crypto_dword_t high = static_cast<crypto_dword_t>(x[1]) * y[1];
    std::uint64_t dx, dy;
    const std::uint64_t sign = abs_difference<1>(&dx, x, x + 1) ^ abs_difference<1>(&dy, y, y + 1);
    const crypto_dword_t cross = mul_by_halves(dx, dy);
    const std::uint64_t cross_words[2] = {static_cast<std::uint64_t>(cross), static_cast<std::uint64_t>(cross >> 64)};
    // x0 y1 + x1 y0 = low + high - (x0 - x1)(y0 - y1).
    std::uint64_t middle[3] = {static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(low >> 64), 0};
    const std::uint64_t high_words[2] = {static_cast<std::uint64_t>(high), static_cast<std::uint64_t>(high >> 64)};
    accumulate<3, 2>(middle, 0, high_words, 0);
    accumulate<3, 2>(middle, 0, cross_words, ~sign);
    out[0] = static_cast<std::uint64_t>(low);
    out[1] = static_cast<std::uint64_t>(low >> 64);
    out[2] = high_words[0];
    out[3] = high_words[1];
    accumulate<4, 3>(out, 1, middle, 0);
  }

  static Wide mul(const fe25519& a, const fe25519& b) {
    Wide out;
    mul128(out.v, a.v, b.v);
    mul128(out.v + 4, a.v + 2, b.v + 2);
    std::uint64_t da[2], db[2], cross[4];
    const std::uint64_t sign = abs_difference<2>(da, a.v, a.v + 2) ^ abs_difference<2>(db, b.v, b.v + 2);
    mul128(cross, da, db);
    // a_lo b_hi + a_hi b_lo = low + high - (a_lo - a_hi)(b_lo - b_hi), below 2^257.
    std::uint64_t middle[5] = {out.v[0], out.v[1], out.v[2], out.v[3], 0};
    accumulate<5, 4>(middle, 0, out.v + 4, 0);
    accumulate<5, 4>(middle, 0, cross, ~sign);
    accumulate<8, 5>(out.v, 2, middle, 0);
    return out;
  }

  static Wide sqr(const fe25519& a) { return mul(a, a); }
};

}  // namespace qiz::lc::curve25519
