// The plain field products and doubling on AArch64, their products split
// Karatsuba-fashion with part of the word products on the vector unit.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/p384/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/point.hpp"

namespace qiz::lc::p384 {

void p384_felem_mont_mul(std::uint64_t out[6], const std::uint64_t a[6], const std::uint64_t b[6]) {
  store(out, KaratsubaField::mul(load(a), load(b)));
}

void p384_felem_mont_sqr(std::uint64_t out[6], const std::uint64_t a[6]) { store(out, KaratsubaField::sqr(load(a))); }

void p384_jacobian_double(std::uint64_t out[18], const std::uint64_t in[18]) {
  store_point(out, jacobian_double<KaratsubaField>(load_point(in)));
}

}  // namespace qiz::lc::p384

#endif
