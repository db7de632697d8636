// The portable NTT and its inverse: FIPS 204's loops with Montgomery
// twiddles and no reductions between layers.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/reduce.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/zetas.hpp"

namespace qiz::lc::mldsa::nohw {

void ntt(Poly& a) {
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = montgomery_mul(zeta, a.coeffs[j + len]);
        a.coeffs[j + len] = a.coeffs[j] - t;
        a.coeffs[j] = a.coeffs[j] + t;
      }
    }
  }
}

void invntt(Poly& a) {
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int32_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = a.coeffs[j];
        a.coeffs[j] = t + a.coeffs[j + len];
        a.coeffs[j + len] = montgomery_mul(zeta, t - a.coeffs[j + len]);
      }
    }
  }
  for (std::int32_t& c : a.coeffs) {
    c = montgomery_mul(kInverseScale, c);
  }
}

}  // namespace qiz::lc::mldsa::nohw
