// The NTT and its inverse on Advanced SIMD: four butterflies per
// instruction; the two innermost layers run on eight coefficients
// regrouped in registers. Each butterfly is the portable one.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/neon_montgomery.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/zetas.hpp"

namespace qiz::lc::mldsa::neon {

namespace {

int32x4_t zip_low64(int32x4_t a, int32x4_t b) {
  return vreinterpretq_s32_s64(vzip1q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}

int32x4_t zip_high64(int32x4_t a, int32x4_t b) {
  return vreinterpretq_s32_s64(vzip2q_s64(vreinterpretq_s64_s32(a), vreinterpretq_s64_s32(b)));
}

int32x4_t four_zetas(std::int32_t z0, std::int32_t z1, std::int32_t z2, std::int32_t z3) {
  const std::int32_t z[4] = {z0, z1, z2, z3};
  return vld1q_s32(z);
}

// Forward layers with distance len >= 4: one twiddle per block.
void forward_wide_layer(Poly& a, int len, int& k) {
  for (int start = 0; start < kN; start += 2 * len) {
    const int32x4_t zeta = vdupq_n_s32(kZetas[++k]);
    for (int j = start; j < start + len; j += 4) {
      const int32x4_t x = vld1q_s32(&a.coeffs[j]);
      const int32x4_t t = montgomery_mul(zeta, vld1q_s32(&a.coeffs[j + len]));
      vst1q_s32(&a.coeffs[j + len], vsubq_s32(x, t));
      vst1q_s32(&a.coeffs[j], vaddq_s32(x, t));
    }
  }
}

// Inverse layers with distance len >= 4; block b takes -zetas[256/len - 1 - b].
void inverse_wide_layer(Poly& a, int len) {
  int k = kN / len;
  for (int start = 0; start < kN; start += 2 * len) {
    const int32x4_t zeta = vdupq_n_s32(-kZetas[--k]);
    for (int j = start; j < start + len; j += 4) {
      const int32x4_t x = vld1q_s32(&a.coeffs[j]);
      const int32x4_t y = vld1q_s32(&a.coeffs[j + len]);
      vst1q_s32(&a.coeffs[j], vaddq_s32(x, y));
      vst1q_s32(&a.coeffs[j + len], montgomery_mul(zeta, vsubq_s32(x, y)));
    }
  }
}

}  // namespace

void ntt(Poly& a) {
  int k = 0;
  for (int len = 128; len >= 4; len >>= 1) {
    forward_wide_layer(a, len, k);
  }
  // Distances 2 and 1 on eight coefficients c0..c7 at a time.
  for (int p = 0; p < kN; p += 8) {
    const int32x4_t x = vld1q_s32(&a.coeffs[p]);
    const int32x4_t y = vld1q_s32(&a.coeffs[p + 4]);
    int32x4_t lo = zip_low64(x, y);   // c0 c1 c4 c5
    int32x4_t hi = zip_high64(x, y);  // c2 c3 c6 c7
    const std::int32_t z2a = kZetas[64 + p / 4];
    const std::int32_t z2b = kZetas[65 + p / 4];
    int32x4_t t = montgomery_mul(four_zetas(z2a, z2a, z2b, z2b), hi);
    hi = vsubq_s32(lo, t);
    lo = vaddq_s32(lo, t);
    int32x4_t even = vuzp1q_s32(lo, hi);  // c0 c4 c2 c6
    int32x4_t odd = vuzp2q_s32(lo, hi);   // c1 c5 c3 c7
    const int base = 128 + p / 2;
    t = montgomery_mul(four_zetas(kZetas[base], kZetas[base + 2], kZetas[base + 1], kZetas[base + 3]), odd);
    odd = vsubq_s32(even, t);
    even = vaddq_s32(even, t);
    const int32x4_t u = vzip1q_s32(even, odd);  // c0 c1 c4 c5
    const int32x4_t v = vzip2q_s32(even, odd);  // c2 c3 c6 c7
    vst1q_s32(&a.coeffs[p], zip_low64(u, v));
    vst1q_s32(&a.coeffs[p + 4], zip_high64(u, v));
  }
}

void invntt(Poly& a) {
  for (int p = 0; p < kN; p += 8) {
    const int32x4_t x = vld1q_s32(&a.coeffs[p]);
    const int32x4_t y = vld1q_s32(&a.coeffs[p + 4]);
    int32x4_t even = vuzp1q_s32(x, y);  // c0 c2 c4 c6
    int32x4_t odd = vuzp2q_s32(x, y);   // c1 c3 c5 c7
    const int base = 255 - p / 2;
    int32x4_t t = even;
    even = vaddq_s32(t, odd);
    odd = montgomery_mul(four_zetas(-kZetas[base], -kZetas[base - 1], -kZetas[base - 2], -kZetas[base - 3]),
                         vsubq_s32(t, odd));
    const int32x4_t lo4 = vzip1q_s32(even, odd);  // c0 c1 c2 c3
    const int32x4_t hi4 = vzip2q_s32(even, odd);  // c4 c5 c6 c7
    int32x4_t lo = zip_low64(lo4, hi4);           // c0 c1 c4 c5
    int32x4_t hi = zip_high64(lo4, hi4);          // c2 c3 c6 c7
    const std::int32_t z2a = -kZetas[127 - p / 4];
    const std::int32_t z2b = -kZetas[126 - p / 4];
    t = lo;
    lo = vaddq_s32(t, hi);
    hi = montgomery_mul(four_zetas(z2a, z2a, z2b, z2b), vsubq_s32(t, hi));
    vst1q_s32(&a.coeffs[p], zip_low64(lo, hi));
    vst1q_s32(&a.coeffs[p + 4], zip_high64(lo, hi));
  }
  for (int len = 4; len < kN; len <<= 1) {
    inverse_wide_layer(a, len);
  }
  const int32x4_t scale = vdupq_n_s32(kInverseScale);
  for (int n = 0; n < kN; n += 4) {
    vst1q_s32(&a.coeffs[n], montgomery_mul(scale, vld1q_s32(&a.coeffs[n])));
  }
}

}  // namespace qiz::lc::mldsa::neon

#endif
