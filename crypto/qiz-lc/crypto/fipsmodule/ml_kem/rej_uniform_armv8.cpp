// SampleNTT's rejection on Advanced SIMD: 32 candidates per step, each
// group of 8 packed to the front by a byte shuffle chosen by its acceptance
// mask, with no branch per candidate.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/sampling.hpp"

namespace qiz::lc::mlkem {

namespace {

using RejTable = std::array<std::array<std::uint8_t, 16>, 256>;

// The d1 and d2 candidates of eight 3-byte groups, in stream order
// (d1 of group 0, d2 of group 0, d1 of group 1, ...), as two registers.
void split_candidates(uint8x8_t b0, uint8x8_t b1, uint8x8_t b2, uint16x8_t& first, uint16x8_t& second) {
  const uint16x8_t d1 = vorrq_u16(vmovl_u8(b0), vshlq_n_u16(vmovl_u8(vand_u8(b1, vdup_n_u8(0x0F))), 8));
  const uint16x8_t d2 = vorrq_u16(vmovl_u8(vshr_n_u8(b1, 4)), vshlq_n_u16(vmovl_u8(b2), 4));
  first = vzip1q_u16(d1, d2);
  second = vzip2q_u16(d1, d2);
}

// Stores the accepted candidates of eight at out and returns how many.
unsigned pack_accepted(std::int16_t* out, uint16x8_t candidates, const RejTable& table) {
  static constexpr std::uint16_t kBits[8] = {1, 2, 4, 8, 16, 32, 64, 128};
  const uint16x8_t accepted = vcltq_u16(candidates, vdupq_n_u16(kQ));
  const unsigned mask = vaddvq_u16(vandq_u16(accepted, vld1q_u16(kBits)));
  const uint8x16_t packed = vqtbl1q_u8(vreinterpretq_u8_u16(candidates), vld1q_u8(table[mask].data()));
  vst1q_s16(out, vreinterpretq_s16_u8(packed));
  return static_cast<unsigned>(__builtin_popcount(mask));
}

}  // namespace

int mlkem_rej_uniform_vector(Poly* out, const std::uint8_t* buf, std::size_t len, const RejTable& table) {
  // A step may accept 32 candidates past the 256th.
  std::int16_t work[kN + 32] = {};
  unsigned count = 0;
  std::size_t at = 0;
  for (; count < kN && len - at >= 48; at += 48) {
    const uint8x16x3_t g = vld3q_u8(buf + at);
    uint16x8_t c[4];
    split_candidates(vget_low_u8(g.val[0]), vget_low_u8(g.val[1]), vget_low_u8(g.val[2]), c[0], c[1]);
    split_candidates(vget_high_u8(g.val[0]), vget_high_u8(g.val[1]), vget_high_u8(g.val[2]), c[2], c[3]);
    for (const uint16x8_t& candidates : c) {
      count += pack_accepted(work + count, candidates, table);
    }
  }
  if (count < kN && len - at >= 24) {
    const uint8x8x3_t g = vld3_u8(buf + at);
    uint16x8_t c[2];
    split_candidates(g.val[0], g.val[1], g.val[2], c[0], c[1]);
    for (const uint16x8_t& candidates : c) {
      count += pack_accepted(work + count, candidates, table);
    }
  }
  std::memcpy(out->coeffs, work, sizeof out->coeffs);
  return static_cast<int>(count < kN ? count : kN);
}

}  // namespace qiz::lc::mlkem

#endif
