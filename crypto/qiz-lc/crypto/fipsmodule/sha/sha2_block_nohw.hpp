// The SHA-2 compression function (FIPS 180-4 sections 6.2.2 and 6.4.2) in
// portable integer code, one template for the 32-bit and the 64-bit family:
// they differ only in word size, round count, rotation amounts and constants.
// A sliding 16-word message schedule; the rounds are unrolled so the
// schedule window and the working variables stay in registers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/qiz-lc/crypto/endian.hpp"

namespace qiz::lc::sha {

// Params: Word, kRounds, kRoundConstants, and the rotations and shifts of
// the six sigma functions (kSmall0, kSmall1 as {rot, rot, shift}; kBig0, kBig1 as {rot, rot, rot}).
template <class Params>
void sha2_block_nohw(typename Params::Word state[8], const std::uint8_t* data, std::size_t blocks) {
  using Word = typename Params::Word;
  using std::rotr;
  constexpr std::size_t kBlockBytes = 16 * sizeof(Word);
  constexpr auto s0 = Params::kSmall0, s1 = Params::kSmall1, b0 = Params::kBig0, b1 = Params::kBig1;
  for (; blocks != 0; --blocks, data += kBlockBytes) {
    Word w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be<Word>(data + sizeof(Word) * i);
    Word a = state[0], b = state[1], c = state[2], d = state[3];
    Word e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
    for (int t = 0; t < Params::kRounds; ++t) {
      if (t >= 16) {
        const Word w15 = w[(t - 15) % 16];
        const Word w2 = w[(t - 2) % 16];
        const Word sigma0 = rotr(w15, s0[0]) ^ rotr(w15, s0[1]) ^ (w15 >> s0[2]);
        const Word sigma1 = rotr(w2, s1[0]) ^ rotr(w2, s1[1]) ^ (w2 >> s1[2]);
        w[t % 16] += sigma0 + w[(t - 7) % 16] + sigma1;
      }
      // Ch and Maj in their forms with the fewest operations.
      const Word t1 = h + (rotr(e, b1[0]) ^ rotr(e, b1[1]) ^ rotr(e, b1[2])) + (((f ^ g) & e) ^ g) +
                      Params::kRoundConstants[t] + w[t % 16];
      const Word t2 = (rotr(a, b0[0]) ^ rotr(a, b0[1]) ^ rotr(a, b0[2])) + ((a & b) | (c & (a | b)));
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
