// A plain transcription of FIPS 203's definitions, slow and obviously right:
// the oracle the ML-KEM arithmetic is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fips203 {

constexpr int q = 3329;
using Coeffs = std::array<int, 256>;

inline int mod_q(long long x) { return static_cast<int>(((x % q) + q) % q); }

inline int power(int base, int e) {
  long long r = 1;
  for (int i = 0; i < e; ++i) {
    r = r * base % q;
  }
  return static_cast<int>(r);
}

inline int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) {
    r = r << 1 | (i >> b & 1);
  }
  return r;
}

// a·b in Zq[X]/(X^256 + 1), canonical.
inline Coeffs multiply(const Coeffs& a, const Coeffs& b) {
  std::array<long long, 256> r{};
  for (int i = 0; i < 256; ++i) {
    for (int j = 0; j < 256; ++j) {
      const long long p = static_cast<long long>(a[i]) * b[j];
      if (i + j < 256) {
        r[i + j] += p;
      } else {
        r[i + j - 256] -= p;
      }
    }
  }
  Coeffs out;
  for (int i = 0; i < 256; ++i) {
    out[i] = mod_q(r[i]);
  }
  return out;
}

// Pair i is f mod (X^2 − γ) with γ = 17^(2·BitRev7(i)+1), canonical.
inline Coeffs ntt(const Coeffs& f) {
  Coeffs out;
  for (int i = 0; i < 128; ++i) {
    const int gamma = power(17, 2 * bitrev7(i) + 1);
    long long even = 0;
    long long odd = 0;
    long long g = 1;
    for (int j = 0; j < 128; ++j) {
      even = (even + mod_q(f[2 * j]) * g) % q;
      odd = (odd + mod_q(f[2 * j + 1]) * g) % q;
      g = g * gamma % q;
    }
    out[2 * i] = static_cast<int>(even);
    out[2 * i + 1] = static_cast<int>(odd);
  }
  return out;
}

inline int gamma(int i) { return power(17, 2 * bitrev7(i) + 1); }

// round(2^d·x / q) mod 2^d, with round(y) = ⌊y + 1/2⌋.
inline int compress(int d, int x) { return ((2 * (x << d) + q) / (2 * q)) % (1 << d); }
inline int decompress(int d, int y) { return (2 * q * y + (1 << d)) / (2 << d); }

// ByteEncode_d bit by bit.
inline std::vector<std::uint8_t> byte_encode(int d, const Coeffs& f) {
  std::vector<std::uint8_t> out(32 * d);
  for (int i = 0; i < 256; ++i) {
    for (int b = 0; b < d; ++b) {
      const int bit = f[i] >> b & 1;
      out[(i * d + b) / 8] |= static_cast<std::uint8_t>(bit << ((i * d + b) % 8));
    }
  }
  return out;
}

// SamplePolyCBD_η bit by bit.
inline Coeffs cbd(int eta, const std::vector<std::uint8_t>& bytes) {
  const auto bit = [&](int k) { return bytes[k / 8] >> (k % 8) & 1; };
  Coeffs f;
  for (int i = 0; i < 256; ++i) {
    int x = 0;
    int y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    f[i] = x - y;
  }
  return f;
}

}  // namespace fips203
