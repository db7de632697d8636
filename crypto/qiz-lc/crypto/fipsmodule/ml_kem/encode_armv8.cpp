// ByteEncode12 on Advanced SIMD: 32 coefficients (48 bytes) per step.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_kem/encode.hpp"

namespace qiz::lc::mlkem {

namespace {

// The three bytes of each of eight pairs (a0, a1).
void pair_bytes(uint16x8x2_t pairs, uint8x8_t& b0, uint8x8_t& b1, uint8x8_t& b2) {
  const uint16x8_t a0 = pairs.val[0];
  const uint16x8_t a1 = pairs.val[1];
  b0 = vmovn_u16(a0);
  b1 = vmovn_u16(vorrq_u16(vshrq_n_u16(a0, 8), vshlq_n_u16(vandq_u16(a1, vdupq_n_u16(0x0F)), 4)));
  b2 = vmovn_u16(vshrq_n_u16(a1, 4));
}

}  // namespace

void mlkem_tobytes_vector(std::uint8_t out[kPolyBytes], const Poly* a) {
  const auto* coeffs = reinterpret_cast<const std::uint16_t*>(a->coeffs);
  for (int i = 0; i < kN; i += 32) {
    uint8x8_t lo[3];
    uint8x8_t hi[3];
    pair_bytes(vld2q_u16(coeffs + i), lo[0], lo[1], lo[2]);
    pair_bytes(vld2q_u16(coeffs + i + 16), hi[0], hi[1], hi[2]);
    uint8x16x3_t bytes;
    for (int k = 0; k < 3; ++k) {
      bytes.val[k] = vcombine_u8(lo[k], hi[k]);
    }
    vst3q_u8(out + 3 * i / 2, bytes);
  }
}

}  // namespace qiz::lc::mlkem

#endif
