// SHA-1 compression with the Armv8 SHA-1 instructions: H0..H3 in one vector
// and H4 on its own, four rounds and four schedule words per step.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"

namespace qiz::lc::sha {

__attribute__((target("+crypto"))) void sha1_block_data_order_hw(std::uint32_t state[5], const std::uint8_t* data,
                                                                 std::size_t blocks) {
  const uint32x4_t k[4] = {vdupq_n_u32(0x5a827999), vdupq_n_u32(0x6ed9eba1), vdupq_n_u32(0x8f1bbcdc),
                           vdupq_n_u32(0xca62c1d6)};
  uint32x4_t abcd = vld1q_u32(state);
  std::uint32_t e = state[4];
  for (; blocks != 0; --blocks, data += 64) {
    const uint32x4_t abcd_start = abcd;
    const std::uint32_t e_start = e;
    uint32x4_t w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16 * i)));
    }
    // Step s covers rounds 4s..4s+3 with schedule words W[4s..4s+3], held in
    // w[s % 4]; once used they are replaced by W[4s+16..4s+19].
#pragma GCC unroll 20
    for (int s = 0; s < 20; ++s) {
      const uint32x4_t wk = vaddq_u32(w[s % 4], k[s / 5]);
      if (s < 16) {
        w[s % 4] = vsha1su1q_u32(vsha1su0q_u32(w[s % 4], w[(s + 1) % 4], w[(s + 2) % 4]), w[(s + 3) % 4]);
      }
      const std::uint32_t e_next = vsha1h_u32(vgetq_lane_u32(abcd, 0));
      if (s < 5) {
        abcd = vsha1cq_u32(abcd, e, wk);
      } else if (s >= 10 && s < 15) {
        abcd = vsha1mq_u32(abcd, e, wk);
      } else {
        abcd = vsha1pq_u32(abcd, e, wk);
      }
      e = e_next;
    }
    abcd = vaddq_u32(abcd, abcd_start);
    e += e_start;
  }
  vst1q_u32(state, abcd);
  state[4] = e;
}

}  // namespace qiz::lc::sha

#endif  // __aarch64__
