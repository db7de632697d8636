// The portable base multiplications: the `_alt` twins, on every machine.
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/base_mult.hpp"

namespace qiz::lc::curve25519 {

void x25519_base_mult_alt(std::uint8_t out[32], const std::uint8_t scalar[32]) {
  x25519_base_mult_with<PortableField>(out, scalar);
}

void ed25519_base_mult_alt(ed25519_affine_point* out, const std::uint8_t scalar[32]) {
  ed25519_base_mult_with<PortableField>(out, scalar);
}

}  // namespace qiz::lc::curve25519
