#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/shake256_streams.hpp"

#include <cstring>

#include <qiz-lc/mem.h>

namespace qiz::lc::mldsa {

Shake256Streams::Shake256Streams(const std::uint8_t seed[64], const std::uint16_t nonces[4]) {
  std::uint8_t input[4][66];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(input[k], seed, 64);
    input[k][64] = static_cast<std::uint8_t>(nonces[k]);
    input[k][65] = static_cast<std::uint8_t>(nonces[k] >> 8);
    SHAKE_Init(&contexts_[k], SHAKE256_BLOCKSIZE);
    SHAKE_Absorb(&contexts_[k], input[k], sizeof input[k]);
  }
  OPENSSL_cleanse(input, sizeof input);
}

Shake256Streams::~Shake256Streams() { OPENSSL_cleanse(contexts_, sizeof contexts_); }

void Shake256Streams::squeeze(std::uint8_t* const out[4], std::size_t len) {
  for (int k = 0; k < 4; ++k) {
    SHAKE_Squeeze(out[k], &contexts_[k], len);
  }
}

}  // namespace qiz::lc::mldsa
