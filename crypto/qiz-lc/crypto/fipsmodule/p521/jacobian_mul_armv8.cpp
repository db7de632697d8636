// The plain variable-point multiplication on AArch64, its field products
// split Karatsuba-fashion with part of the word products on the vector
// unit.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/p521/jacobian_mul.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/karatsuba_field.hpp"

namespace qiz::lc::p521 {

void p521_jacobian_scalar_mul(std::uint64_t res[27], const std::uint64_t scalar[9], const std::uint64_t point[27]) {
  jacobian_scalar_mul<KaratsubaField>(res, scalar, point);
}

}  // namespace qiz::lc::p521

#endif
