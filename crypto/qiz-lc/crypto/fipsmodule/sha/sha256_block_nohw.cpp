// SHA-256 compression (FIPS 180-4 section 6.2.2) in portable integer code,
// with a sliding 16-word message schedule. The rounds are unrolled so the
// schedule window and the working variables stay in registers.
#include <bit>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

void sha256_block_data_order_nohw(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  using std::rotr;
  for (; blocks != 0; --blocks, data += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = load_be<std::uint32_t>(data + 4 * i);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const std::uint32_t w15 = w[(t - 15) % 16];
        const std::uint32_t w2 = w[(t - 2) % 16];
        const std::uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
        w[t % 16] += s0 + w[(t - 7) % 16] + s1;
      }
      // Ch and Maj in their forms with the fewest operations.
      const std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (((f ^ g) & e) ^ g) + kSha256RoundConstants[t] + w[t % 16];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace qiz::lc::sha
