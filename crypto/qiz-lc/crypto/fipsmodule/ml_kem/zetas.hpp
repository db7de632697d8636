// Twiddle factors, generated from ζ = 17 and q = 3329 at compile time.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"

namespace qiz::lc::mlkem {

constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) {
    r |= ((i >> b) & 1) << (6 - b);
  }
  return r;
}

// 17^e mod q.
constexpr int zeta_power(int e) {
  int r = 1;
  for (int i = 0; i < e; ++i) {
    r = r * 17 % kQ;
  }
  return r;
}

// The representative of x mod q in [-1664, 1664].
constexpr std::int16_t centred(int x) {
  x %= kQ;
  if (x < 0) {
    x += kQ;
  }
  return static_cast<std::int16_t>(x > kQ / 2 ? x - kQ : x);
}

// ζ^BitRev7(i)·2^16 mod q; entry 0 is not used.
inline constexpr std::array<std::int16_t, 128> kZetas = [] {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    z[i] = centred(zeta_power(bitrev7(i)) * (65536 % kQ));
  }
  return z;
}();

// The vector back end multiplies by a plain twiddle z with its companion
// round(z·2^15 / q) (a Barrett multiplication), so it needs no Montgomery
// factor.
constexpr std::int16_t barrett_companion(std::int16_t z) {
  const int scaled = z * 32768;
  return static_cast<std::int16_t>((scaled >= 0 ? scaled + kQ / 2 : scaled - kQ / 2) / kQ);
}

struct Twiddle {
  std::int16_t z;
  std::int16_t companion;
};

constexpr Twiddle twiddle(int exponent) {
  const std::int16_t z = centred(zeta_power(exponent));
  return {z, barrett_companion(z)};
}

// ζ^BitRev7(k), plain.
inline constexpr std::array<Twiddle, 128> kPlainTwiddles = [] {
  std::array<Twiddle, 128> t{};
  for (int k = 0; k < 128; ++k) {
    t[k] = twiddle(bitrev7(k));
  }
  return t;
}();

// γi = ζ^(2·BitRev7(i)+1), the factors of the multiplication cache.
inline constexpr std::array<Twiddle, 128> kGammas = [] {
  std::array<Twiddle, 128> t{};
  for (int i = 0; i < 128; ++i) {
    t[i] = twiddle(2 * bitrev7(i) + 1);
  }
  return t;
}();

}  // namespace qiz::lc::mlkem
