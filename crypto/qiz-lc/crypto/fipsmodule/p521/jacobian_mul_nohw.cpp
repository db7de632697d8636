// The `_alt` variable-point multiplication: the portable code, products on
// the 64 x 64-bit multiplier.
#include "crypto/qiz-lc/crypto/fipsmodule/p521/jacobian_mul.hpp"

namespace qiz::lc::p521 {

void p521_jacobian_scalar_mul_alt(std::uint64_t res[27], const std::uint64_t scalar[9], const std::uint64_t point[27]) {
  jacobian_scalar_mul<SchoolbookField>(res, scalar, point);
}

}  // namespace qiz::lc::p521
