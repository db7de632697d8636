// The plain X25519 ladder on AArch64, over the Karatsuba product kernel.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/ladder.hpp"

namespace qiz::lc::curve25519 {

void x25519_ladder(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  x25519_ladder_with<Field<KaratsubaKernel>>(out, scalar, point);
}

}  // namespace qiz::lc::curve25519

#endif  // defined(__aarch64__)
