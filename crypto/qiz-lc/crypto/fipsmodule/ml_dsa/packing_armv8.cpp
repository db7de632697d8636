// The z decoder on Advanced SIMD: four fields per table lookup. Groups near
// the end go through a local copy, so no byte past the encoding is read.
#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"

namespace qiz::lc::mldsa::neon {

namespace {

// Four fields take GroupBytes bytes; field i starts in byte kStart[i] at
// bit kShift[i] and spans three bytes.
template <std::int32_t Gamma1>
struct ZLayout;

template <>
struct ZLayout<kGamma1Low> {
  static constexpr std::size_t kGroupBytes = 9;
  static constexpr std::uint8_t kGather[16] = {0, 1, 2, 0xff, 2, 3, 4, 0xff, 4, 5, 6, 0xff, 6, 7, 8, 0xff};
  static constexpr std::int32_t kRightShifts[4] = {0, -2, -4, -6};
};

template <>
struct ZLayout<kGamma1High> {
  static constexpr std::size_t kGroupBytes = 10;
  static constexpr std::uint8_t kGather[16] = {0, 1, 2, 0xff, 2, 3, 4, 0xff, 5, 6, 7, 0xff, 7, 8, 9, 0xff};
  static constexpr std::int32_t kRightShifts[4] = {0, -4, 0, -4};
};

}  // namespace

template <std::int32_t Gamma1>
void unpack_z(Poly& z, const std::uint8_t* in) {
  using Layout = ZLayout<Gamma1>;
  constexpr std::size_t kTotal = kZBytes<Gamma1>;
  const uint8x16_t gather = vld1q_u8(Layout::kGather);
  const int32x4_t shifts = vld1q_s32(Layout::kRightShifts);
  const uint32x4_t mask = vdupq_n_u32(2 * static_cast<std::uint32_t>(Gamma1) - 1);
  const int32x4_t gamma1 = vdupq_n_s32(Gamma1);
  for (int n = 0; n < kN; n += 4) {
    const std::size_t at = static_cast<std::size_t>(n / 4) * Layout::kGroupBytes;
    uint8x16_t bytes;
    if (at + 16 <= kTotal) {
      bytes = vld1q_u8(in + at);
    } else {
      std::uint8_t last[16] = {};
      std::memcpy(last, in + at, kTotal - at);
      bytes = vld1q_u8(last);
    }
    const uint32x4_t fields = vandq_u32(vshlq_u32(vreinterpretq_u32_u8(vqtbl1q_u8(bytes, gather)), shifts), mask);
    vst1q_s32(&z.coeffs[n], vsubq_s32(gamma1, vreinterpretq_s32_u32(fields)));
  }
}

template void unpack_z<kGamma1Low>(Poly&, const std::uint8_t*);
template void unpack_z<kGamma1High>(Poly&, const std::uint8_t*);

}  // namespace qiz::lc::mldsa::neon

#endif
