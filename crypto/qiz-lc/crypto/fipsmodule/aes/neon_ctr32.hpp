// Counter mode over any AES routine on Advanced SIMD registers that
// encrypts several independent blocks at once.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/aes/internal.hpp"

namespace qiz::lc::aes {

// The counter blocks of one call: bytes 0..11 of ivec, then the big-endian
// counter, stepped per block modulo 2^32.
class NeonCtr32 {
 public:
  explicit NeonCtr32(const std::uint8_t ivec[16])
      : block_(vreinterpretq_u32_u8(vld1q_u8(ivec))), counter_(load_be<std::uint32_t>(ivec + 12)) {}

  // groups runs of N blocks. Each run is read before it is written, so out
  // may be in.
  template <std::size_t N, typename EncryptStates>
  void groups(const std::uint8_t*& in, std::uint8_t*& out, std::size_t groups, const AES_KEY* key,
              EncryptStates encrypt_states) {
    for (; groups != 0; --groups, in += 16 * N, out += 16 * N) {
      std::array<uint8x16_t, N> stream;
      for (uint8x16_t& s : stream) {
        s = vreinterpretq_u8_u32(vsetq_lane_u32(__builtin_bswap32(counter_++), block_, 3));
      }
      encrypt_states(stream, key);
      for (std::size_t j = 0; j < N; ++j) {
        vst1q_u8(out + 16 * j, veorq_u8(vld1q_u8(in + 16 * j), stream[j]));
      }
    }
  }

 private:
  uint32x4_t block_;
  std::uint32_t counter_;
};

}  // namespace qiz::lc::aes

#endif  // __aarch64__
