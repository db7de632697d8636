// MD4 (RFC 1320): its compression function, buffering and the little-endian
// padding.
#include <bit>

#include <qiz-lc/md4.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"

namespace {

// Three rounds of sixteen steps (RFC 1320 section 3.4), no tables indexed by
// data.
void md4_block_data_order(uint32_t state[4], const uint8_t* data, size_t blocks) {
  constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  // The order reverses the four bits of the step number: step 1 (0001) reads word 8 (1000), and
  // step 3 reads word 12.
  constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      x[i] = qiz::lc::load_le<uint32_t>(data + 4 * i);
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 48; ++i) {
      const int round = i / 16;
      const int step = i % 16;
      uint32_t f;
      int k;
      if (round == 0) {
        // Each bit of b selects the bit from c when set and from d when clear.
        f = (b & c) | (~b & d);
        k = step;
      } else if (round == 1) {
        // The bitwise majority of b, c and d, plus the round's constant.
        f = ((b & c) | (b & d) | (c & d)) + 0x5a827999;
        // Walks the words as columns of a 4 x 4 table: steps 0 to 3 read words 0, 4, 8, 12, and
        // step 4 reads word 1.
        k = step % 4 * 4 + step / 4;
      } else {
        f = (b ^ c ^ d) + 0x6ed9eba1;
        k = kRound3Order[step];
      }
      const uint32_t next = std::rotl(a + f + x[k], kShift[round][step % 4]);
      // The registers shift along so that one formula serves every step; d must take c before c is
      // overwritten. After 48 steps, a multiple of four, each is back in its own role for the
      // additions below.
      a = d;
      d = c;
      c = b;
      b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// The returned callable keeps only the pointer, so it must not outlive the context whose chaining
// state it updates.
auto blocks_of(MD4_CTX* md4) {
  return [md4](const uint8_t* data, size_t count) { md4_block_data_order(md4->h, data, count); };
}

}  // namespace

int MD4_Init(MD4_CTX* md4) {
  *md4 = MD4_CTX{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, 0, {}, 0};
  return 1;
}

int MD4_Update(MD4_CTX* md4, const void* data, size_t len) {
  qiz::lc::md::update(md4->Nl, md4->Nh, md4->data, md4->num, data, len, blocks_of(md4));
  return 1;
}

int MD4_Final(uint8_t out[MD4_DIGEST_LENGTH], MD4_CTX* md4) {
  // Padding compresses the last data into the state, so this must come before the words are
  // written out.
  qiz::lc::md::finish<qiz::lc::md::LengthOrder::kLittleEndian>(md4->Nl, md4->Nh, md4->data, md4->num, blocks_of(md4));
  for (const uint32_t word : md4->h) {
    qiz::lc::store_le(out, word);
    out += sizeof word;
  }
  return 1;
}
