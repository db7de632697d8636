// The X25519 ladder (private key and u-coordinate secret), both base-point
// multiplications (scalar secret) and the field inversion, in every twin
// this machine has.
#include <cstdint>

#include <qiz-lc/curve25519.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/tests/constant_time/secret.hpp"

namespace qiz_lc_constant_time {

void check_curve25519() {
  namespace c = qiz::lc::curve25519;
  std::uint8_t scalar[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1};
  std::uint8_t point[32] = {9};
  std::uint8_t out[32];
  c::ed25519_affine_point affine;
  secret(scalar);
  secret(point);
  c::x25519_ladder_alt(out, scalar, point);
  c::x25519_base_mult_alt(out, scalar);
  c::ed25519_base_mult_alt(&affine, scalar);
#if defined(__aarch64__)
  c::x25519_ladder(out, scalar, point);
  c::x25519_base_mult(out, scalar);
  c::ed25519_base_mult(&affine, scalar);
#endif
  // Only the all-zero verdict is declassified.
  (void)X25519(out, scalar, point);
  X25519_public_from_private(out, scalar);
  c::fe25519 a = c::fe25519_from_bytes(point);
  secret(a);
  (void)c::fe25519_inv(a);
}

}  // namespace qiz_lc_constant_time
