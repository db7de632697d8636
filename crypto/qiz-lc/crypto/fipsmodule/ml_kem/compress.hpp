// FIPS 203 Compress_d and Decompress_d on single coefficients, by
// multiplication and shifts only, so their time does not depend on the value.
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

namespace detail {

struct Reciprocal {
  std::uint64_t multiplier;  // 2^d · round(2^shift / q)
  int shift;
};

// With these shifts the rounded reciprocal gives the exact rounded quotient
// for every x in [0, q).
constexpr Reciprocal compress_reciprocal(int d) {
  switch (d) {
    case 1:
      return {1290168, 31};
    case 4:
      return {1290160, 28};
    case 5:
      return {1290176, 27};
    case 10:
      return {2642263040, 33};
    default:
      return {5284526080, 33};
  }
}

}  // namespace detail

// round(2^d·x / q) mod 2^d for x in [0, q).
template <int D>
  requires(D == 1 || D == 4 || D == 5 || D == 10 || D == 11)
constexpr std::uint16_t compress(std::uint16_t x) {
  constexpr detail::Reciprocal r = detail::compress_reciprocal(D);
  const std::uint64_t rounded = (x * r.multiplier + (std::uint64_t{1} << (r.shift - 1))) >> r.shift;
  return static_cast<std::uint16_t>(rounded & ((1u << D) - 1));
}

// round(q·y / 2^d) for a d-bit y.
template <int D>
constexpr std::int16_t decompress(std::uint16_t y) {
  return static_cast<std::int16_t>((std::uint32_t{y} * kQ + (1u << (D - 1))) >> D);
}

}  // namespace qiz::lc::mlkem
