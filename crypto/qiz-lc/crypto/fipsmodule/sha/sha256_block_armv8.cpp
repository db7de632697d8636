// SHA-256 compression with the Armv8 SHA-256 instructions: the chaining value
// in two vectors (A..D, E..H), four rounds and four schedule words per step.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

__attribute__((target("+crypto"))) void sha256_block_data_order_hw(std::uint32_t state[8], const std::uint8_t* data,
                                                                   std::size_t blocks) {
  uint32x4_t abcd = vld1q_u32(state);
  uint32x4_t efgh = vld1q_u32(state + 4);
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t abcd_start = abcd;
    const uint32x4_t efgh_start = efgh;
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    // Step s covers rounds 4s..4s+3; w[s % 4] then takes W[4s+16..4s+19].
#pragma GCC unroll 16
    for (int s = 0; s < 16; ++s) {
      const uint32x4_t wk = vaddq_u32(w[s % 4], vld1q_u32(kSha256RoundConstants + 4 * s));
      if (s < 12) {
        w[s % 4] = vsha256su1q_u32(vsha256su0q_u32(w[s % 4], w[(s + 1) % 4]), w[(s + 2) % 4], w[(s + 3) % 4]);
      }
      const uint32x4_t abcd_before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcd_before, wk);
    }
    abcd = vaddq_u32(abcd, abcd_start);
    efgh = vaddq_u32(efgh, efgh_start);
  }
  vst1q_u32(state, abcd);
  vst1q_u32(state + 4, efgh);
}

}  // namespace qiz::lc::sha

#endif  // __aarch64__
