// Scalar Decompose, UseHint and Power2Round of FIPS 204, branch-free, on
// canonical input in [0, q).
#pragma once

#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

// How many high parts Decompose yields: 44 or 16.
template <std::int32_t Gamma2>
inline constexpr std::int32_t kHighParts = (kQ - 1) / (2 * Gamma2);

struct Decomposed {
  std::int32_t high;
  std::int32_t low;
};

// floor(x / (2 * Gamma2)) for x below 2^24 is (x * reciprocal) >> 48: the
// rounding error of the reciprocal stays below 2^-24, too small to move a
// quotient.
inline constexpr int kReciprocalShift = 48;

template <std::int32_t Gamma2>
inline constexpr std::uint32_t kAlphaReciprocal = static_cast<std::uint32_t>(
    ((std::uint64_t{1} << kReciprocalShift) + 2 * std::uint64_t{Gamma2} - 1) / (2 * std::uint64_t{Gamma2}));

template <std::int32_t Gamma2>
inline std::int32_t divide_by_alpha(std::uint32_t x) {
  return static_cast<std::int32_t>((std::uint64_t{x} * kAlphaReciprocal<Gamma2>) >> kReciprocalShift);
}

template <std::int32_t Gamma2>
inline Decomposed decompose(std::int32_t w) {
  // The high part rounds w to the nearest multiple of 2*Gamma2, ties down.
  std::int32_t high = divide_by_alpha<Gamma2>(static_cast<std::uint32_t>(w + Gamma2 - 1));
  // q - 1 itself is such a multiple; FIPS 204 folds it into high part 0.
  const std::int32_t wraps = (kHighParts<Gamma2> - 1 - high) >> 31;
  high &= ~wraps;
  const std::int32_t low = w - high * 2 * Gamma2 - (wraps & kQ);
  return {high, low};
}

template <std::int32_t Gamma2>
inline std::int32_t use_hint(std::int32_t w, std::int32_t hint) {
  const Decomposed d = decompose<Gamma2>(w);
  // +1 when the low part is positive, else -1; nothing without a hint.
  const std::int32_t up = (-d.low) >> 31;
  std::int32_t high = d.high + (((up & 2) - 1) & -hint);
  if constexpr (kHighParts<Gamma2> == 16) {
    high &= 15;
  } else {
    high += (high >> 31) & kHighParts<Gamma2>;
    high -= ((kHighParts<Gamma2> - 1 - high) >> 31) & kHighParts<Gamma2>;
  }
  return high;
}

// w = high * 2^13 + low with low in (-2^12, 2^12].
inline Decomposed power2round(std::int32_t w) {
  const std::int32_t high = (w + (1 << (kD - 1)) - 1) >> kD;
  return {high, w - (high << kD)};
}

}  // namespace qiz::lc::mldsa
