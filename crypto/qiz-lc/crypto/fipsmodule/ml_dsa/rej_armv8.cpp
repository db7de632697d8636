// The rejection kernels on Advanced SIMD: candidates tested a register at a
// time and the accepted ones compacted by table shuffles into a local buffer
// with room for a step past 256, then copied out whole.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <bit>
#include <cstring>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rej_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"

namespace qiz::lc::mldsa::neon {

namespace {

// Up to 16 lanes land past the last accepted coefficient in one step.
constexpr int kSlack = 16;

// Candidates 0-3 or 4-7 of the pairs (b0, b1) and (b2, 0), as 32-bit lanes.
uint32x4_t candidates_low(uint8x16_t pairs01, uint8x16_t pairs2) {
  return vreinterpretq_u32_u16(vzip1q_u16(vreinterpretq_u16_u8(pairs01), vreinterpretq_u16_u8(pairs2)));
}

uint32x4_t candidates_high(uint8x16_t pairs01, uint8x16_t pairs2) {
  return vreinterpretq_u32_u16(vzip2q_u16(vreinterpretq_u16_u8(pairs01), vreinterpretq_u16_u8(pairs2)));
}

// Appends the candidates below q; returns how many.
unsigned keep_below_q(std::int32_t* out, uint32x4_t candidates) {
  static constexpr std::uint32_t kLaneBits[4] = {1, 2, 4, 8};
  const uint32x4_t accepted = vcltq_u32(candidates, vdupq_n_u32(kQ));
  const unsigned mask = vaddvq_u32(vandq_u32(accepted, vld1q_u32(kLaneBits)));
  const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_u32(candidates), vld1q_u8(kUniformShuffles[mask].data()));
  vst1q_s32(out, vreinterpretq_s32_u8(packed));
  return static_cast<unsigned>(std::popcount(mask));
}

// Eight nibbles, one per byte: appends the coefficients of the accepted
// ones; returns how many. Rejected lanes become nibble 0, hence filler Eta.
template <int Eta>
unsigned keep_small(std::int32_t* out, uint8x8_t nibbles) {
  static constexpr std::uint8_t kLaneBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x8_t accepted = vclt_u8(nibbles, vdup_n_u8(Eta == 2 ? 15 : 9));
  // The rejection pattern is public: rejected nibbles say nothing of the rest.
  const unsigned mask =
      constant_time_declassify_int(static_cast<unsigned>(vaddv_u8(vand_u8(accepted, vld1_u8(kLaneBits)))));
  const uint16x8_t b = vmovl_u8(vtbl1_u8(nibbles, vld1_u8(kEtaShuffles[mask].data())));
  int16x8_t coeffs;
  if constexpr (Eta == 2) {
    // 2 - (b mod 5), the remainder without a division.
    const uint16x8_t fifths = vshrq_n_u16(vmulq_n_u16(b, 205), 10);
    coeffs = vsubq_s16(vdupq_n_s16(2), vreinterpretq_s16_u16(vmlsq_n_u16(b, fifths, 5)));
  } else {
    coeffs = vsubq_s16(vdupq_n_s16(4), vreinterpretq_s16_u16(b));
  }
  vst1q_s32(out, vmovl_s16(vget_low_s16(coeffs)));
  vst1q_s32(out + 4, vmovl_high_s16(coeffs));
  return static_cast<unsigned>(std::popcount(mask));
}

unsigned finish(Poly& a, std::int32_t* out, std::size_t out_bytes, unsigned count) {
  std::memcpy(a.coeffs, out, sizeof a.coeffs);
  OPENSSL_cleanse(out, out_bytes);
  return count < kN ? count : kN;
}

}  // namespace

unsigned rej_uniform(Poly& a, const std::uint8_t* buf, std::size_t len) {
  alignas(16) std::int32_t out[kN + kSlack] = {};
  unsigned count = 0;
  std::size_t at = 0;
  const uint8x16_t top_clear = vdupq_n_u8(0x7f);
  const uint8x16_t zero = vdupq_n_u8(0);
  for (; at + 48 <= len && count < kN; at += 48) {
    const uint8x16x3_t b = vld3q_u8(buf + at);
    const uint8x16_t b2 = vandq_u8(b.val[2], top_clear);
    const uint8x16_t p01_low = vzip1q_u8(b.val[0], b.val[1]);
    const uint8x16_t p2_low = vzip1q_u8(b2, zero);
    const uint8x16_t p01_high = vzip2q_u8(b.val[0], b.val[1]);
    const uint8x16_t p2_high = vzip2q_u8(b2, zero);
    count += keep_below_q(out + count, candidates_low(p01_low, p2_low));
    count += keep_below_q(out + count, candidates_high(p01_low, p2_low));
    count += keep_below_q(out + count, candidates_low(p01_high, p2_high));
    count += keep_below_q(out + count, candidates_high(p01_high, p2_high));
  }
  if (at + 24 <= len && count < kN) {
    const uint8x8x3_t b = vld3_u8(buf + at);
    const uint8x8_t b2 = vand_u8(b.val[2], vget_low_u8(top_clear));
    const uint8x16_t p01 = vcombine_u8(vzip1_u8(b.val[0], b.val[1]), vzip2_u8(b.val[0], b.val[1]));
    const uint8x16_t p2 = vcombine_u8(vzip1_u8(b2, vget_low_u8(zero)), vzip2_u8(b2, vget_low_u8(zero)));
    count += keep_below_q(out + count, candidates_low(p01, p2));
    count += keep_below_q(out + count, candidates_high(p01, p2));
  }
  return finish(a, out, sizeof out, count);
}

template <int Eta>
unsigned rej_eta(Poly& a, const std::uint8_t* buf, std::size_t len) {
  alignas(16) std::int32_t out[kN + kSlack];
  for (std::int32_t& c : out) {
    c = Eta;
  }
  unsigned count = 0;
  const uint8x8_t low_nibble = vdup_n_u8(0x0f);
  for (std::size_t at = 0; at + 8 <= len && count < kN; at += 8) {
    const uint8x8_t b = vld1_u8(buf + at);
    const uint8x8_t low = vand_u8(b, low_nibble);
    const uint8x8_t high = vshr_n_u8(b, 4);
    count += keep_small<Eta>(out + count, vzip1_u8(low, high));
    count += keep_small<Eta>(out + count, vzip2_u8(low, high));
  }
  return finish(a, out, sizeof out, count);
}

template unsigned rej_eta<2>(Poly&, const std::uint8_t*, std::size_t);
template unsigned rej_eta<4>(Poly&, const std::uint8_t*, std::size_t);

}  // namespace qiz::lc::mldsa::neon

#endif
