// Scalar modular reductions for q = 3329 with the Montgomery radix 2^16.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

inline constexpr std::int16_t kQinv = -3327;     // q^-1 mod 2^16
inline constexpr std::int16_t kMontSquare = 1353;  // 2^32 mod q
inline constexpr std::int16_t kInvNttScale = 1441;  // 2^25 mod q
inline constexpr std::int32_t kBarrettMultiplier = 20159;  // round(2^26 / q)

// a·2^-16 mod q, below q in magnitude when |a| < q·2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const auto t = static_cast<std::int16_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint16_t>(kQinv));
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQ) >> 16);
}

constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) { return montgomery_reduce(std::int32_t{a} * b); }

// a mod q in [-1664, 1664].
constexpr std::int16_t barrett_reduce(std::int16_t a) {
  const std::int32_t t = (std::int32_t{a} * kBarrettMultiplier + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}

// a mod q in [0, q), without a branch on a.
constexpr std::int16_t canonical_reduce(std::int16_t a) {
  const std::int16_t r = barrett_reduce(a);
  return static_cast<std::int16_t>(r + ((r >> 15) & kQ));
}

}  // namespace qiz::lc::mlkem
