// The field products of the plain twins. The low 512 bits of each operand
// (words 0 to 7) multiply by one Karatsuba split into 256-bit halves; each
// 4 x 4-word product comes from its four diagonal word products and six
// products of word differences (x_i y_j + x_j y_i = x_i y_i + x_j y_j +
// (x_i - x_j)(y_j - y_i)), 30 word products in all, the diagonals x0 y0,
// x1 y1, x4 y4 and x5 y5 two at a time from 32-bit halves, on the vector
// unit on AArch64. The terms of word 8 (at most 9 bits in each operand)
// gather in 52-bit digit columns that need only low-half products. Reduced
// as the schoolbook products are, so the two give the same words.
#pragma once

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/field.hpp"

namespace qiz::lc::p521 {

struct KaratsubaProduct {
  using Helpers = curve25519::KaratsubaKernel;

  static constexpr std::uint64_t kDigitMask = (1ull << 52) - 1;

  // a0 b0 and a1 b1, each from the four products of its 32-bit halves.
  static void mul_two(crypto_dword_t out[2], std::uint64_t a0, std::uint64_t b0, std::uint64_t a1, std::uint64_t b1) {
#if defined(__aarch64__)
    const uint64x2_t a = vcombine_u64(vcreate_u64(a0), vcreate_u64(a1));
    const uint64x2_t b = vcombine_u64(vcreate_u64(b0), vcreate_u64(b1));
    const uint32x2_t a_lo = vmovn_u64(a), a_hi = vshrn_n_u64(a, 32);
    const uint32x2_t b_lo = vmovn_u64(b), b_hi = vshrn_n_u64(b, 32);
    const uint64x2_t ll = vmull_u32(a_lo, b_lo), hh = vmull_u32(a_hi, b_hi);
    const uint64x2_t lh = vmull_u32(a_lo, b_hi), hl = vmull_u32(a_hi, b_lo);
    const uint64x2_t low32 = vdupq_n_u64(0xffffffff);
    // Bits 32 to 63 of the product with their carry, below 2^34.
    const uint64x2_t middle = vaddq_u64(vaddq_u64(vshrq_n_u64(ll, 32), vandq_u64(lh, low32)), vandq_u64(hl, low32));
    const uint64x2_t low = vsliq_n_u64(ll, middle, 32);
    const uint64x2_t high =
        vaddq_u64(vaddq_u64(hh, vshrq_n_u64(middle, 32)), vaddq_u64(vshrq_n_u64(lh, 32), vshrq_n_u64(hl, 32)));
    out[0] = (static_cast<crypto_dword_t>(vgetq_lane_u64(high, 0)) << 64) | vgetq_lane_u64(low, 0);
    out[1] = (static_cast<crypto_dword_t>(vgetq_lane_u64(high, 1)) << 64) | vgetq_lane_u64(low, 1);
#else
    out[0] = Helpers::mul_by_halves(a0, b0);
    out[1] = Helpers::mul_by_halves(a1, b1);
#endif
  }

  static void put_dword(std::uint64_t out[2], crypto_dword_t v) {
    out[0] = static_cast<std::uint64_t>(v);
    out[1] = static_cast<std::uint64_t>(v >> 64);
  }

  // 256 x 256 -> 512 bits; a square when kSquare (y unread), whose difference
  // products are -(x_i - x_j)^2. kVectorPair: the first two diagonals on
  // the vector unit.
  template <bool kSquare, bool kVectorPair>
  static void mul256(std::uint64_t out[8], const std::uint64_t x[4], const std::uint64_t y[4]) {
    const std::uint64_t* other = kSquare ? x : y;
    crypto_dword_t diagonal[4];
    if constexpr (kVectorPair) {
      mul_two(diagonal, x[0], other[0], x[1], other[1]);
    } else {
      diagonal[0] = static_cast<crypto_dword_t>(x[0]) * other[0];
      diagonal[1] = static_cast<crypto_dword_t>(x[1]) * other[1];
    }
    diagonal[2] = static_cast<crypto_dword_t>(x[2]) * other[2];
    diagonal[3] = static_cast<crypto_dword_t>(x[3]) * other[3];
    for (int i = 0; i < 4; ++i) {
      put_dword(out + 2 * i, diagonal[i]);
    }
    static constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (const auto& pair : kPairs) {
      const int i = pair[0], j = pair[1];
      std::uint64_t dx, dy;
      std::uint64_t sign = Helpers::abs_difference<1>(&dx, x + i, x + j);
      if constexpr (kSquare) {
        dy = dx;
        sign = ~0ull;
      } else {
        sign ^= Helpers::abs_difference<1>(&dy, y + j, y + i);
      }
      std::uint64_t product[2], dj[2];
      put_dword(product, static_cast<crypto_dword_t>(dx) * dy);
      put_dword(dj, diagonal[j]);
      // d_i + d_j + (x_i - x_j)(y_j - y_i), non-negative and below 2^129.
      std::uint64_t cross[3] = {static_cast<std::uint64_t>(diagonal[i]), static_cast<std::uint64_t>(diagonal[i] >> 64),
                                0};
      Helpers::accumulate<3, 2>(cross, 0, dj, 0);
      Helpers::accumulate<3, 2>(cross, 0, product, sign);
      Helpers::accumulate<8, 3>(out, i + j, cross, 0);
    }
  }

  // Bits 52 c to 52 c + 51 of the low 512 bits of a (c = 0 to 8), then the
  // 44 bits from 468.
  static void digits(std::uint64_t out[10], const std::uint64_t a[8]) {
    for (int c = 0; c < 10; ++c) {
      const int word = 52 * c / 64, shift = 52 * c % 64;
      std::uint64_t bits = a[word] >> shift;
      if (shift > 12 && word < 7) {
        bits |= a[word + 1] << (64 - shift);
      }
      out[c] = bits & kDigitMask;
    }
  }

  // x8 y_low + y8 x_low + x8 y8 2^512, below 2^523, column by column: each
  // column sum stays below 2^63 as x8 and y8 are below 2^9.
  template <bool kSquare>
  static void top_terms(std::uint64_t out[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
    const std::uint64_t* other = kSquare ? x : y;
    std::uint64_t xd[10], yd[10];
    digits(xd, x);
    digits(yd, other);
    const std::uint64_t x8 = x[8], y8 = other[8];
    for (int i = 0; i < 9; ++i) {
      out[i] = 0;
    }
    std::uint64_t carry = 0;
    for (int c = 0; c < 10; ++c) {
      const std::uint64_t column = x8 * yd[c] + y8 * xd[c] + carry;
      const std::uint64_t digit = c < 9 ? column & kDigitMask : column;
      carry = column >> 52;
      const int word = 52 * c / 64, shift = 52 * c % 64;
      out[word] |= digit << shift;
      if (shift > 0) {
        out[word + 1] |= digit >> (64 - shift);
      }
    }
    out[8] += x8 * y8;
  }

  template <bool kSquare>
  static Wide product(const Felem& a, const Felem& b) {
    const std::uint64_t* x = a.v;
    const std::uint64_t* y = kSquare ? a.v : b.v;
    Wide out{};
    mul256<kSquare, true>(out.v, x, y);
    mul256<kSquare, true>(out.v + 8, x + 4, y + 4);
    std::uint64_t dx[4], dy[4], cross[8];
    std::uint64_t sign = Helpers::abs_difference<4>(dx, x, x + 4);
    if constexpr (kSquare) {
      mul256<true, false>(cross, dx, dx);
      sign = 0;
    } else {
      sign ^= Helpers::abs_difference<4>(dy, y, y + 4);
      mul256<false, false>(cross, dx, dy);
    }
    // x_lo y_hi + x_hi y_lo = low + high - (x_lo - x_hi)(y_lo - y_hi), below 2^513.
    std::uint64_t middle[9] = {out.v[0], out.v[1], out.v[2], out.v[3], out.v[4], out.v[5], out.v[6], out.v[7], 0};
    Helpers::accumulate<9, 8>(middle, 0, out.v + 8, 0);
    Helpers::accumulate<9, 8>(middle, 0, cross, ~sign);
    Helpers::accumulate<18, 9>(out.v, 4, middle, 0);
    std::uint64_t top[9];
    top_terms<kSquare>(top, x, y);
    Helpers::accumulate<18, 9>(out.v, 8, top, 0);
    return out;
  }
};

struct KaratsubaField {
  static Felem mul(const Felem& a, const Felem& b) { return reduce_product(KaratsubaProduct::product<false>(a, b)); }
  static Felem sqr(const Felem& a) { return reduce_product(KaratsubaProduct::product<true>(a, a)); }
};

}  // namespace qiz::lc::p521
