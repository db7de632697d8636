// The `_alt` variable-point multiplication: the portable code, products on
// the 64 x 64-bit multiplier.
#include "crypto/qiz-lc/crypto/fipsmodule/p384/jacobian_mul.hpp"

namespace qiz::lc::p384 {

void p384_jacobian_scalar_mul_alt(std::uint64_t res[18], const std::uint64_t scalar[6], const std::uint64_t point[18]) {
  jacobian_scalar_mul<SchoolbookField>(res, scalar, point);
}

}  // namespace qiz::lc::p384
