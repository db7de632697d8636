// Portable Poly1305 in radix 2^26: five 32-bit limbs keep every product and
// column sum within 64 bits, and 2^130 = 5 (mod p) is folded into r_times5.
// Branches depend on lengths only.
#include <qiz-lc/poly1305.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/qiz-lc/crypto/endian.hpp"
#include "crypto/qiz-lc/crypto/poly1305/internal.hpp"

namespace {

using qiz::lc::poly1305::core_of;
using qiz::lc::poly1305::kBlock;
using qiz::lc::poly1305::kMask26;
using qiz::lc::poly1305::Poly1305Core;
using qiz::lc::load_le;

// Adds one 16-byte block (with the 2^128 bit given by high_bit) to h and
// multiplies by r modulo p.
void absorb_block(Poly1305Core* core, const std::uint8_t* block, std::uint32_t high_bit) {
  const std::uint32_t t0 = load_le<std::uint32_t>(block);
  const std::uint32_t t1 = load_le<std::uint32_t>(block + 4);
  const std::uint32_t t2 = load_le<std::uint32_t>(block + 8);
  const std::uint32_t t3 = load_le<std::uint32_t>(block + 12);

  std::uint64_t h0 = core->h[0] + (t0 & kMask26);
  // The 128-bit block is cut at bits 26, 52, 78 and 104. Limbs 1 to 3 straddle two words, so the
  // pair is joined and shifted by the cut minus the lower word's start: 52 - 32 = 20 and 78 - 64 =
  // 14.
  std::uint64_t h1 = core->h[1] + static_cast<std::uint32_t>(((std::uint64_t{t1} << 32 | t0) >> 26) & kMask26);
  std::uint64_t h2 = core->h[2] + static_cast<std::uint32_t>(((std::uint64_t{t2} << 32 | t1) >> 20) & kMask26);
  std::uint64_t h3 = core->h[3] + static_cast<std::uint32_t>(((std::uint64_t{t3} << 32 | t2) >> 14) & kMask26);
  // This limb starts at bit 104 and takes the last 24 bits, which leaves bit 24 free for high_bit:
  // 104 + 24 = 128.
  std::uint64_t h4 = core->h[4] + ((t3 >> 8) | high_bit);

  const std::uint64_t r0 = core->r[0], r1 = core->r[1], r2 = core->r[2], r3 = core->r[3], r4 = core->r[4];
  const std::uint64_t s1 = core->r_times5[0], s2 = core->r_times5[1], s3 = core->r_times5[2],
                      s4 = core->r_times5[3];

  // Limb products whose indexes add up to 5 or more weigh at least 2^130, so they use the
  // times-five limbs: h1 * r4 lands in column 0 as h1 * s4.
  const std::uint64_t d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
  const std::uint64_t d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2 + (d0 >> 26);
  const std::uint64_t d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3 + (d1 >> 26);
  const std::uint64_t d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4 + (d2 >> 26);
  const std::uint64_t d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0 + (d3 >> 26);

  // The carry out of the top limb weighs 2^130 and returns as five times itself. It is not carried
  // on from h[0], which may therefore exceed 26 bits until the next block or the finish step.
  core->h[0] = static_cast<std::uint32_t>(d0 & kMask26) + 5 * static_cast<std::uint32_t>(d4 >> 26);
  core->h[1] = static_cast<std::uint32_t>(d1 & kMask26);
  core->h[2] = static_cast<std::uint32_t>(d2 & kMask26);
  core->h[3] = static_cast<std::uint32_t>(d3 & kMask26);
  core->h[4] = static_cast<std::uint32_t>(d4 & kMask26);
}

// Whole blocks, then a final block padded with 0x01 and zeros, without the
// 2^128 bit, when len is not a multiple of 16.
void poly1305_blocks(Poly1305Core* core, const std::uint8_t* in, std::size_t len) {
  for (; len >= kBlock; in += kBlock, len -= kBlock) {
    absorb_block(core, in, 1u << 24);
  }
  if (len > 0) {
    // Three leftover bytes become those bytes, then 1, then twelve zeros. Only finish may pass
    // such a length, since padding belongs at the end of the message.
    std::uint8_t last[kBlock] = {};
    std::memcpy(last, in, len);
    last[len] = 1;
    absorb_block(core, last, 0);
  }
}

}  // namespace

void CRYPTO_poly1305_init(poly1305_state* state, const std::uint8_t key[32]) {
  Poly1305Core* core = core_of(state);
  const std::uint32_t t0 = load_le<std::uint32_t>(key);
  const std::uint32_t t1 = load_le<std::uint32_t>(key + 4);
  const std::uint32_t t2 = load_le<std::uint32_t>(key + 8);
  const std::uint32_t t3 = load_le<std::uint32_t>(key + 12);
  core->r[0] = t0 & kMask26;
  // These masks do the 26-bit split and Poly1305's clamping of r at once: 0x3ffff03 clears bits 2
  // to 7 of this limb, which are bits 28 to 33 of r.
  core->r[1] = ((t0 >> 26) | (t1 << 6)) & 0x3ffff03;
  core->r[2] = ((t1 >> 20) | (t2 << 12)) & 0x3ffc0ff;
  core->r[3] = ((t2 >> 14) | (t3 << 18)) & 0x3f03fff;
  core->r[4] = (t3 >> 8) & 0x00fffff;
  for (int i = 0; i < 4; ++i) {
    core->r_times5[i] = core->r[i + 1] * 5;
  }
  std::memset(core->h, 0, sizeof core->h);
  core->buf_used = 0;
  std::memcpy(core->s, key + 16, sizeof core->s);
}

void CRYPTO_poly1305_update(poly1305_state* state, const std::uint8_t* in, std::size_t in_len) {
  if (in_len == 0) {
    return;
  }
  Poly1305Core* core = core_of(state);
  if (core->buf_used > 0) {
    // With 10 bytes held and 20 arriving, 6 complete the block and are absorbed, and the other 14
    // become the new remainder.
    const std::size_t n = std::min<std::size_t>(kBlock - core->buf_used, in_len);
    std::memcpy(core->buf + core->buf_used, in, n);
    core->buf_used += n;
    in += n;
    in_len -= n;
    if (core->buf_used < kBlock) {
      return;
    }
    poly1305_blocks(core, core->buf, kBlock);
    core->buf_used = 0;
  }
  const std::size_t whole = in_len & ~(kBlock - 1);
  if (whole > 0) {
    poly1305_blocks(core, in, whole);
    in += whole;
    in_len -= whole;
  }
  std::memcpy(core->buf, in, in_len);
  core->buf_used = in_len;
}

void CRYPTO_poly1305_finish(poly1305_state* state, std::uint8_t mac[16]) {
  Poly1305Core* core = core_of(state);
  if (core->buf_used > 0) {
    poly1305_blocks(core, core->buf, core->buf_used);
  }
  std::uint32_t h[5] = {core->h[0], core->h[1], core->h[2], core->h[3], core->h[4]};
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 26;
    h[i] &= kMask26;
  }
  h[0] += 5 * (h[4] >> 26);
  h[4] &= kMask26;
  // The fold can carry h0 past 26 bits (up to 2^26 + 4); the packing below
  // would drop that bit. h1 is small whenever the fold carried, so it stays
  // within 26 bits.
  h[1] += h[0] >> 26;
  h[0] &= kMask26;

  // g = h + 5 - 2^130; keep it when it did not go negative (h >= p).
  std::uint32_t g[5];
  // For h = p each limb carries: 0x3fffffb + 5 overflows 26 bits, the 1 ripples up, and g ends as
  // 0.
  std::uint32_t carry = 5;
  for (int i = 0; i < 4; ++i) {
    g[i] = h[i] + carry;
    carry = g[i] >> 26;
    g[i] &= kMask26;
  }
  g[4] = h[4] + carry - (1u << 26);
  // A negative g[4] has its top bit set, so sel is 0 and h stays; otherwise sel is all ones and g
  // is taken, without a branch on the value.
  const std::uint32_t sel = (g[4] >> 31) - 1;
  for (int i = 0; i < 5; ++i) {
    h[i] = (h[i] & ~sel) | (g[i] & sel);
    core->h[i] = h[i];
  }
  const std::uint32_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4];

  // Repacks the limbs into 32-bit words while adding s; bits that a left shift pushes out of one
  // word reappear through the right shift in the next.
  const std::uint64_t f0 = std::uint64_t{h0 | (h1 << 26)} + load_le<std::uint32_t>(core->s);
  const std::uint64_t f1 = std::uint64_t{(h1 >> 6) | (h2 << 20)} + load_le<std::uint32_t>(core->s + 4) + (f0 >> 32);
  const std::uint64_t f2 = std::uint64_t{(h2 >> 12) | (h3 << 14)} + load_le<std::uint32_t>(core->s + 8) + (f1 >> 32);
  // The carry out of this word is dropped, as the tag is the sum modulo 2^128.
  const std::uint64_t f3 = std::uint64_t{(h3 >> 18) | (h4 << 8)} + load_le<std::uint32_t>(core->s + 12) + (f2 >> 32);
  qiz::lc::store_le(mac, static_cast<std::uint32_t>(f0));
  qiz::lc::store_le(mac + 4, static_cast<std::uint32_t>(f1));
  qiz::lc::store_le(mac + 8, static_cast<std::uint32_t>(f2));
  qiz::lc::store_le(mac + 12, static_cast<std::uint32_t>(f3));
}
