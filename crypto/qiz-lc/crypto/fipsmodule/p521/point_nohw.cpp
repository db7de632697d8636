// The `_alt` doubling: the portable code, products on the 64 x 64-bit
// multiplier.
#include "crypto/qiz-lc/crypto/fipsmodule/p521/point.hpp"

namespace qiz::lc::p521 {

void p521_jacobian_double_alt(std::uint64_t res[27], const std::uint64_t a[27]) {
  store_point(res, jacobian_double<SchoolbookField>(load_point(a)));
}

}  // namespace qiz::lc::p521
