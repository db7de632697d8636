// The NTT's twiddles, computed at compile time: zetas[k] = 1753^BitRev8(k)
// * 2^32 mod q, centred in (-q/2, q/2]; entry 0 is never read.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

namespace detail {

constexpr std::int64_t mul_mod_q(std::int64_t a, std::int64_t b) { return a * b % kQ; }

constexpr unsigned bit_reverse8(unsigned k) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((k >> i) & 1u) << (7 - i);
  }
  return r;
}

constexpr std::array<std::int32_t, kN> make_zetas() {
  constexpr std::int64_t kRoot = 1753;  // a primitive 512th root of unity mod q
  constexpr std::int64_t kMontgomery = (std::int64_t{1} << 32) % kQ;
  std::array<std::int32_t, kN> zetas{};
  for (unsigned k = 1; k < kN; ++k) {
    std::int64_t power = 1;
    for (unsigned e = 0; e < bit_reverse8(k); ++e) {
      power = mul_mod_q(power, kRoot);
    }
    std::int64_t z = mul_mod_q(power, kMontgomery);
    if (z > kQ / 2) {
      z -= kQ;
    }
    zetas[k] = static_cast<std::int32_t>(z);
  }
  return zetas;
}

}  // namespace detail

inline constexpr std::array<std::int32_t, kN> kZetas = detail::make_zetas();

// The inverse transform's last factor, 2^64 / 256 mod q: through a
// Montgomery product it undoes the factor 256 and leaves 2^32.
inline constexpr std::int32_t kInverseScale = 41978;
static_assert(kInverseScale == (std::uint64_t{1} << 56) % kQ);

}  // namespace qiz::lc::mldsa
