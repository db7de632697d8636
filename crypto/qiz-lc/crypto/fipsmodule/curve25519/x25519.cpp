// X25519: the clamped copy of the private key, the twin chosen at the call,
// and the all-zero check of the shared secret.
#include <cstring>

#include <qiz-lc/curve25519.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"

namespace qiz::lc::curve25519 {

void x25519_scalar_mult(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  std::uint8_t clamped[32];
  std::memcpy(clamped, scalar, sizeof clamped);
  clamp(clamped);
  QIZ_LC_CURVE25519_TWIN(x25519_ladder)(out, clamped, point);
  OPENSSL_cleanse(clamped, sizeof clamped);
}

}  // namespace qiz::lc::curve25519

using namespace qiz::lc::curve25519;

int X25519(uint8_t out_shared_key[32], const uint8_t private_key[32], const uint8_t peer_public_value[32]) {
  static constexpr std::uint8_t kZeros[32] = {};
  x25519_scalar_mult(out_shared_key, private_key, peer_public_value);
  return qiz::lc::constant_time_declassify_int(CRYPTO_memcmp(kZeros, out_shared_key, sizeof kZeros)) != 0;
}

void X25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]) {
  std::uint8_t clamped[32];
  std::memcpy(clamped, private_key, sizeof clamped);
  clamp(clamped);
  QIZ_LC_CURVE25519_TWIN(x25519_base_mult)(out_public_value, clamped);
  OPENSSL_cleanse(clamped, sizeof clamped);
}
