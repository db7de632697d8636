// SHA-512 compression (FIPS 180-4 section 6.4.2) in portable integer code,
// with a sliding 16-word message schedule. The rounds are unrolled so the
// schedule window and the working variables stay in registers.
#include <bit>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/sha/sha2_constants.hpp"

namespace qiz::lc::sha {

void sha512_block_data_order_nohw(std::uint64_t state[8], const std::uint8_t* data, std::size_t blocks) {
  using std::rotr;
  for (; blocks != 0; --blocks, data += 128) {
    std::uint64_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = load_be<std::uint64_t>(data + 8 * i);
    }
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) {
      if (t >= 16) {
        const std::uint64_t w15 = w[(t - 15) % 16];
        const std::uint64_t w2 = w[(t - 2) % 16];
        const std::uint64_t s0 = rotr(w15, 1) ^ rotr(w15, 8) ^ (w15 >> 7);
        const std::uint64_t s1 = rotr(w2, 19) ^ rotr(w2, 61) ^ (w2 >> 6);
        w[t % 16] += s0 + w[(t - 7) % 16] + s1;
      }
      // Ch and Maj in their forms with the fewest operations.
      const std::uint64_t t1 =
          h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (((f ^ g) & e) ^ g) + kSha512RoundConstants[t] + w[t % 16];
      const std::uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));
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
