// Four independent SHAKE256 streams of a 64-byte seed followed by a 16-bit
// little-endian nonce each, as ExpandS and ExpandMask use them. The contexts
// hold secret state and are wiped on destruction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha3.hpp"

namespace qiz::lc::mldsa {

class Shake256Streams {
 public:
  Shake256Streams(const std::uint8_t seed[64], const std::uint16_t nonces[4]);
  ~Shake256Streams();
  Shake256Streams(const Shake256Streams&) = delete;
  Shake256Streams& operator=(const Shake256Streams&) = delete;

  // The next len bytes of each stream.
  void squeeze(std::uint8_t* const out[4], std::size_t len);

 private:
  KECCAK1600_CTX contexts_[4];
};

}  // namespace qiz::lc::mldsa
