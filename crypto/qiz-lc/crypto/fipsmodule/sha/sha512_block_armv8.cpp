// SHA-512 compression with the Armv8.2 SHA-512 instructions: the chaining
// value in four vectors of two words (A,B C,D E,F G,H), two rounds and two
// schedule words per step.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

__attribute__((target("arch=armv8.2-a+sha3"))) void sha512_block_data_order_hw(std::uint64_t state[8],
                                                                               const std::uint8_t* data,
                                                                               std::size_t blocks) {
  uint64x2_t ab = vld1q_u64(state);
  uint64x2_t cd = vld1q_u64(state + 2);
  uint64x2_t ef = vld1q_u64(state + 4);
  uint64x2_t gh = vld1q_u64(state + 6);
  for (; blocks != 0; --blocks, data += 128) {
    const uint64x2_t start[4] = {ab, cd, ef, gh};
    uint64x2_t w[8];
    for (int i = 0; i < 8; ++i) {
      w[i] = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(data + 16 * i)));
    }
    // Step s covers rounds 2s and 2s+1; w[s % 8] then takes W[2s+16..2s+17]
    // from W[2s..2s+2], W[2s+9..2s+10] and W[2s+14..2s+15].
#pragma GCC unroll 40
    for (int s = 0; s < 40; ++s) {
      const uint64x2_t wk = vaddq_u64(w[s % 8], vld1q_u64(kSha512RoundConstants + 2 * s));
      if (s < 32) {
        w[s % 8] = vsha512su1q_u64(vsha512su0q_u64(w[s % 8], w[(s + 1) % 8]), w[(s + 7) % 8],
                                   vextq_u64(w[(s + 4) % 8], w[(s + 5) % 8], 1));
      }
      // SHA512H takes (G + K[2s+1] + W[2s+1], H + K[2s] + W[2s]), (F, G) and
      // (D, E) and gives the two rounds' T1 values; SHA512H2 adds the A side.
      const uint64x2_t t1 =
          vsha512hq_u64(vaddq_u64(gh, vextq_u64(wk, wk, 1)), vextq_u64(ef, gh, 1), vextq_u64(cd, ef, 1));
      const uint64x2_t next_ef = vaddq_u64(cd, t1);
      const uint64x2_t next_ab = vsha512h2q_u64(t1, cd, ab);
      gh = ef;
      ef = next_ef;
      cd = ab;
      ab = next_ab;
    }
    ab = vaddq_u64(ab, start[0]);
    cd = vaddq_u64(cd, start[1]);
    ef = vaddq_u64(ef, start[2]);
    gh = vaddq_u64(gh, start[3]);
  }
  vst1q_u64(state, ab);
  vst1q_u64(state + 2, cd);
  vst1q_u64(state + 4, ef);
  vst1q_u64(state + 6, gh);
}

}  // namespace qiz::lc::sha

#endif  // __aarch64__
