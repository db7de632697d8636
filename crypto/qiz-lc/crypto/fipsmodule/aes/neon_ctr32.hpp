// Counter mode over any one-block AES routine on Advanced SIMD registers.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

namespace qiz::lc::aes {

template <typename EncryptState>
void neon_ctr32(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const AES_KEY* key,
                const std::uint8_t ivec[16], EncryptState encrypt_state) {
  std::uint8_t counter_block[16];
  std::memcpy(counter_block, ivec, 16);
  std::uint32_t counter = load_be<std::uint32_t>(ivec + 12);
  for (; blocks != 0; --blocks, in += 16, out += 16, ++counter) {
    store_be(counter_block + 12, counter);
    const uint8x16_t stream = encrypt_state(vld1q_u8(counter_block), key);
    vst1q_u8(out, veorq_u8(vld1q_u8(in), stream));
  }
}

}  // namespace qiz::lc::aes

#endif  // __aarch64__
