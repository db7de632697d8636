// Moving coefficients between the library's polynomials and the oracle's.
#pragma once

#include <algorithm>
#include <iterator>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/tests/fips203_oracle.hpp"

namespace mlkem_testing {

inline fips203::Coeffs coeffs_of(const qiz::lc::mlkem::Poly& p) {
  fips203::Coeffs c;
  std::copy(std::begin(p.coeffs), std::end(p.coeffs), c.begin());
  return c;
}

inline qiz::lc::mlkem::Poly poly_of(const fips203::Coeffs& c) {
  qiz::lc::mlkem::Poly p;
  std::transform(c.begin(), c.end(), p.coeffs, [](int x) { return static_cast<std::int16_t>(x); });
  return p;
}

}  // namespace mlkem_testing
