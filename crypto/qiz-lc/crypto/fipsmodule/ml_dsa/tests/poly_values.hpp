// Moving coefficients between the library's polynomials and the oracle's
// arrays, and random polynomials for the tests.
#pragma once

#include <cstdint>
#include <random>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/fips204_reference.hpp"

namespace mldsa_test {

using mldsa_reference::Coefficients;
using qiz::lc::mldsa::kN;
using qiz::lc::mldsa::kQ;
using qiz::lc::mldsa::Poly;

inline Coefficients values_of(const Poly& p) {
  Coefficients out{};
  for (int n = 0; n < kN; ++n) {
    out[n] = p.coeffs[n];
  }
  return out;
}

inline Coefficients residues_of(const Poly& p) {
  Coefficients out{};
  for (int n = 0; n < kN; ++n) {
    out[n] = mldsa_reference::mod_q(p.coeffs[n]);
  }
  return out;
}

inline Poly poly_of(const Coefficients& values) {
  Poly p{};
  for (int n = 0; n < kN; ++n) {
    p.coeffs[n] = static_cast<std::int32_t>(values[n]);
  }
  return p;
}

// Coefficients drawn from [low, high].
inline Poly random_poly(std::mt19937_64& rng, std::int32_t low, std::int32_t high) {
  std::uniform_int_distribution<std::int32_t> dist(low, high);
  Poly p{};
  for (std::int32_t& c : p.coeffs) {
    c = dist(rng);
  }
  return p;
}

inline std::int32_t max_magnitude(const Poly& p) {
  std::int32_t m = 0;
  for (const std::int32_t c : p.coeffs) {
    m = std::max(m, c < 0 ? -c : c);
  }
  return m;
}

}  // namespace mldsa_test
