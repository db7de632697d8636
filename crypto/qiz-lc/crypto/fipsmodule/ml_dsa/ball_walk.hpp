// SampleInBall's walk over a byte stream, apart from the stream: 64 sign
// bits, then one byte per candidate position, refilling the block when it
// runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa {

inline constexpr std::size_t kBallBlockBytes = 136;

// next_block(block) writes the stream's next kBallBlockBytes bytes.
template <int Tau, typename NextBlock>
void ball_walk(Poly& c, NextBlock next_block) {
  std::uint8_t block[kBallBlockBytes];
  next_block(block);
  std::uint64_t signs = load_le<std::uint64_t>(block);
  std::size_t at = sizeof signs;
  std::memset(c.coeffs, 0, sizeof c.coeffs);
  for (int i = kN - Tau; i < kN; ++i) {
    unsigned j;
    do {
      if (at == sizeof block) {
        next_block(block);
        at = 0;
      }
      j = block[at++];
    } while (j > static_cast<unsigned>(i));
    c.coeffs[i] = c.coeffs[j];
    c.coeffs[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(&signs, sizeof signs);
}

}  // namespace qiz::lc::mldsa
