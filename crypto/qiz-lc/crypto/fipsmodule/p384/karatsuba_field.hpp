// The field products of the plain twins: one Karatsuba split into 192-bit
// halves; each 3 x 3-word product from its three diagonal word products
// and three products of word differences (x_i y_j + x_j y_i = x_i y_i +
// x_j y_j + (x_i - x_j)(y_j - y_i)), the difference products from 32 x
// 32-bit multiplies, on the vector unit on AArch64. Reduced by the same
// passes as the schoolbook products, then the plain correction, which gives
// the `_alt` one's words whenever those are fully reduced.
#pragma once

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p256/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/field.hpp"

namespace qiz::lc::p384 {

struct KaratsubaProduct {
  using Helpers = curve25519::KaratsubaKernel;

  // 192 x 192 -> 384 bits.
  static void mul192(std::uint64_t out[6], const std::uint64_t x[3], const std::uint64_t y[3]) {
    crypto_dword_t diagonal[3];
    for (int i = 0; i < 3; ++i) {
      diagonal[i] = static_cast<crypto_dword_t>(x[i]) * y[i];
      out[2 * i] = static_cast<std::uint64_t>(diagonal[i]);
      out[2 * i + 1] = static_cast<std::uint64_t>(diagonal[i] >> 64);
    }
    static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto& pair : kPairs) {
      const int i = pair[0], j = pair[1];
      std::uint64_t dx, dy;
      const std::uint64_t sign =
          Helpers::abs_difference<1>(&dx, x + i, x + j) ^ Helpers::abs_difference<1>(&dy, y + j, y + i);
      const crypto_dword_t product = p256::KaratsubaProduct::mul_by_halves(dx, dy);
      const std::uint64_t product_words[2] = {static_cast<std::uint64_t>(product),
                                              static_cast<std::uint64_t>(product >> 64)};
      // d_i + d_j + (x_i - x_j)(y_j - y_i), non-negative and below 2^129.
      std::uint64_t cross[3] = {static_cast<std::uint64_t>(diagonal[i]), static_cast<std::uint64_t>(diagonal[i] >> 64),
                                0};
      const std::uint64_t dj[2] = {static_cast<std::uint64_t>(diagonal[j]),
                                   static_cast<std::uint64_t>(diagonal[j] >> 64)};
      Helpers::accumulate<3, 2>(cross, 0, dj, 0);
      Helpers::accumulate<3, 2>(cross, 0, product_words, sign);
      Helpers::accumulate<6, 3>(out, i + j, cross, 0);
    }
  }

  static Wide mul(const Felem& a, const Felem& b) {
    Wide out;
    mul192(out.v, a.v, b.v);
    mul192(out.v + 6, a.v + 3, b.v + 3);
    std::uint64_t da[3], db[3], cross[6];
    const std::uint64_t sign =
        Helpers::abs_difference<3>(da, a.v, a.v + 3) ^ Helpers::abs_difference<3>(db, b.v, b.v + 3);
    mul192(cross, da, db);
    // a_lo b_hi + a_hi b_lo = low + high - (a_lo - a_hi)(b_lo - b_hi), below 2^385.
    std::uint64_t middle[7] = {out.v[0], out.v[1], out.v[2], out.v[3], out.v[4], out.v[5], 0};
    Helpers::accumulate<7, 6>(middle, 0, out.v + 6, 0);
    Helpers::accumulate<7, 6>(middle, 0, cross, ~sign);
    Helpers::accumulate<12, 7>(out.v, 3, middle, 0);
    return out;
  }
};

// The plain correction ends their reduction.
struct KaratsubaField {
  static Felem mul(const Felem& a, const Felem& b) { return montgomery_reduce_plain(KaratsubaProduct::mul(a, b)); }
  static Felem sqr(const Felem& a) { return montgomery_reduce_plain(KaratsubaProduct::mul(a, a)); }
};

}  // namespace qiz::lc::p384
