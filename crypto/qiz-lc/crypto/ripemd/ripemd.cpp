// RIPEMD-160 (Dobbertin, Bosselaers and Preneel, 1996): its compression
// function, buffering and the little-endian padding.
#include <bit>

#include <qiz-lc/ripemd.h>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/digest/merkle_damgard.hpp"

namespace {

// Message word and rotation of each of the 80 steps, per line; one round of
// sixteen steps per row, as the RIPEMD-160 paper lists them.
// clang-format off
constexpr int kWordLeft[80] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8,
    3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12,
    1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2,
    4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13};
constexpr int kWordRight[80] = {
    5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12,
    6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2,
    15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13,
    8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14,
    12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11};
constexpr int kShiftLeft[80] = {
    11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8,
    7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12,
    11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5,
    11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12,
    9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6};
constexpr int kShiftRight[80] = {
    8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6,
    9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11,
    9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5,
    15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8,
    8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11};
// clang-format on
constexpr uint32_t kConstantLeft[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
constexpr uint32_t kConstantRight[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};

// The five boolean functions; the right line takes them in reverse order.
uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

struct Line {
  uint32_t a, b, c, d, e;

  void step(uint32_t fx, uint32_t word, uint32_t constant, int shift) {
    const uint32_t t = std::rotl(a + fx + word + constant, shift) + e;
    a = e;
    e = d;
    d = std::rotl(c, 10);
    c = b;
    b = t;
  }
};

void ripemd160_block_data_order(uint32_t h[5], const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      x[i] = qiz::lc::load_le<uint32_t>(data + 4 * i);
    }
    Line left{h[0], h[1], h[2], h[3], h[4]};
    Line right = left;
    for (int j = 0; j < 80; ++j) {
      const int round = j / 16;
      left.step(f(round, left.b, left.c, left.d), x[kWordLeft[j]], kConstantLeft[round], kShiftLeft[j]);
      right.step(f(4 - round, right.b, right.c, right.d), x[kWordRight[j]], kConstantRight[round], kShiftRight[j]);
    }
    const uint32_t t = h[1] + left.c + right.d;
    h[1] = h[2] + left.d + right.e;
    h[2] = h[3] + left.e + right.a;
    h[3] = h[4] + left.a + right.b;
    h[4] = h[0] + left.b + right.c;
    h[0] = t;
  }
}

auto blocks_of(RIPEMD160_CTX* ctx) {
  return [ctx](const uint8_t* data, size_t count) { ripemd160_block_data_order(ctx->h, data, count); };
}

}  // namespace

int RIPEMD160_Init(RIPEMD160_CTX* ctx) {
  *ctx = RIPEMD160_CTX{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}, 0, 0, {}, 0};
  return 1;
}

int RIPEMD160_Update(RIPEMD160_CTX* ctx, const void* data, size_t len) {
  qiz::lc::md::update(ctx->Nl, ctx->Nh, ctx->data, ctx->num, data, len, blocks_of(ctx));
  return 1;
}

int RIPEMD160_Final(uint8_t out[RIPEMD160_DIGEST_LENGTH], RIPEMD160_CTX* ctx) {
  qiz::lc::md::finish<qiz::lc::md::LengthOrder::kLittleEndian>(ctx->Nl, ctx->Nh, ctx->data, ctx->num, blocks_of(ctx));
  for (const uint32_t word : ctx->h) {
    qiz::lc::store_le(out, word);
    out += sizeof word;
  }
  return 1;
}
