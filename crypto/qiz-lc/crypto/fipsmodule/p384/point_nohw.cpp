// The `_alt` doubling: the portable code, products on the 64 x 64-bit
// multiplier.
#include "crypto/qiz-lc/crypto/fipsmodule/p384/point.hpp"

namespace qiz::lc::p384 {

void p384_jacobian_double_alt(std::uint64_t out[18], const std::uint64_t in[18]) {
  store_point(out, jacobian_double<SchoolbookField>(load_point(in)));
}

}  // namespace qiz::lc::p384
