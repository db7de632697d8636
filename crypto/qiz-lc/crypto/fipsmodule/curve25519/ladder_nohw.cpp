// The portable X25519 ladder: the `_alt` twin, on every machine.
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/ladder.hpp"

namespace qiz::lc::curve25519 {

void x25519_ladder_alt(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  x25519_ladder_with<PortableField>(out, scalar, point);
}

}  // namespace qiz::lc::curve25519
