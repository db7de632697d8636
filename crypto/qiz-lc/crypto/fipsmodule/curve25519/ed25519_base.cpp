// Edwards25519 point encoding and the public key of a hashed seed.
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519 {

void ed25519_point_encode(std::uint8_t out[32], const ed25519_affine_point& point) {
  fe25519 y = point.y;
  y.v[3] = (y.v[3] & 0x7fffffffffffffff) | (point.x.v[0] << 63);
  fe25519_to_bytes(out, y);
}

void ed25519_public_key_from_hashed_seed(std::uint8_t out_public_key[32], const std::uint8_t scalar[32]) {
  std::uint8_t copy[32];
  std::memcpy(copy, scalar, sizeof copy);
  ed25519_affine_point point = {};
  QIZ_LC_CURVE25519_TWIN(ed25519_base_mult)(&point, copy);
  ed25519_point_encode(out_public_key, point);
  OPENSSL_cleanse(copy, sizeof copy);
}

}  // namespace qiz::lc::curve25519
