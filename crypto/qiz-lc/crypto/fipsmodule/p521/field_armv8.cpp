// The plain field products and doubling on AArch64, their products split
// Karatsuba-fashion with part of the word products on the vector unit.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/p521/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/point.hpp"

namespace qiz::lc::p521 {

void p521_felem_mul(std::uint64_t z[9], const std::uint64_t x[9], const std::uint64_t y[9]) {
  store(z, KaratsubaField::mul(load(x), load(y)));
}

void p521_felem_sqr(std::uint64_t z[9], const std::uint64_t x[9]) { store(z, KaratsubaField::sqr(load(x))); }

void p521_jacobian_double(std::uint64_t res[27], const std::uint64_t a[27]) {
  store_point(res, jacobian_double<KaratsubaField>(load_point(a)));
}

}  // namespace qiz::lc::p521

#endif
