// The element-wise routines on Advanced SIMD, 16 coefficients a step, with
// the portable formulas lane by lane.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/neon_montgomery.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rounding.hpp"

namespace qiz::lc::mldsa::neon {

namespace {

constexpr int kStep = 16;

// f(n) for each group of four coefficients starting at n, 16 a step.
template <typename F>
void for_each_quad(F f) {
  for (int n = 0; n < kN; n += kStep) {
    f(n);
    f(n + 4);
    f(n + 8);
    f(n + 12);
  }
}

struct DecomposedLanes {
  int32x4_t high;
  int32x4_t low;
};

template <std::int32_t Gamma2>
DecomposedLanes decompose_lanes(int32x4_t w) {
  const uint32x4_t x = vreinterpretq_u32_s32(vaddq_s32(w, vdupq_n_s32(Gamma2 - 1)));
  const uint32x4_t reciprocal = vdupq_n_u32(kAlphaReciprocal<Gamma2>);
  const uint32x4_t top = vcombine_u32(vshrn_n_u64(vmull_u32(vget_low_u32(x), vget_low_u32(reciprocal)), 32),
                                      vshrn_n_u64(vmull_high_u32(x, reciprocal), 32));
  int32x4_t high = vreinterpretq_s32_u32(vshrq_n_u32(top, kReciprocalShift - 32));
  const int32x4_t wraps = vshrq_n_s32(vsubq_s32(vdupq_n_s32(kHighParts<Gamma2> - 1), high), 31);
  high = vbicq_s32(high, wraps);
  const int32x4_t low = vsubq_s32(vmlsq_s32(w, high, vdupq_n_s32(2 * Gamma2)), vandq_s32(wraps, vdupq_n_s32(kQ)));
  return {high, low};
}

}  // namespace

void pointwise_montgomery(Poly& a, const Poly& b) {
  for_each_quad(
      [&](int n) { vst1q_s32(&a.coeffs[n], montgomery_mul(vld1q_s32(&a.coeffs[n]), vld1q_s32(&b.coeffs[n]))); });
}

template <int L>
void pointwise_acc(Poly& out, const Poly row[L], const Poly vec[L]) {
  for_each_quad([&](int n) {
    int64x2_t low = vdupq_n_s64(0);
    int64x2_t high = vdupq_n_s64(0);
    for (int j = 0; j < L; ++j) {
      const int32x4_t x = vld1q_s32(&row[j].coeffs[n]);
      const int32x4_t y = vld1q_s32(&vec[j].coeffs[n]);
      low = vmlal_s32(low, vget_low_s32(x), vget_low_s32(y));
      high = vmlal_high_s32(high, x, y);
    }
    vst1q_s32(&out.coeffs[n], montgomery_reduce(low, high));
  });
}

template void pointwise_acc<4>(Poly&, const Poly[4], const Poly[4]);
template void pointwise_acc<5>(Poly&, const Poly[5], const Poly[5]);
template void pointwise_acc<7>(Poly&, const Poly[7], const Poly[7]);

void caddq(Poly& a) {
  const int32x4_t q = vdupq_n_s32(kQ);
  for_each_quad([&](int n) {
    const int32x4_t x = vld1q_s32(&a.coeffs[n]);
    vst1q_s32(&a.coeffs[n], vaddq_s32(x, vandq_s32(vshrq_n_s32(x, 31), q)));
  });
}

int check_norm(const Poly& a, std::int32_t bound) {
  const int32x4_t b = vdupq_n_s32(bound);
  uint32x4_t over = vdupq_n_u32(0);
  for_each_quad([&](int n) { over = vorrq_u32(over, vcgeq_s32(vabsq_s32(vld1q_s32(&a.coeffs[n])), b)); });
  return static_cast<int>(vmaxvq_u32(over) & 1);
}

template <std::int32_t Gamma2>
void decompose(Poly& w1, Poly& w) {
  for_each_quad([&](int n) {
    const DecomposedLanes d = decompose_lanes<Gamma2>(vld1q_s32(&w.coeffs[n]));
    vst1q_s32(&w1.coeffs[n], d.high);
    vst1q_s32(&w.coeffs[n], d.low);
  });
}

template <std::int32_t Gamma2>
void use_hint(Poly& w, const Poly& hint) {
  constexpr std::int32_t kParts = kHighParts<Gamma2>;
  for_each_quad([&](int n) {
    const DecomposedLanes d = decompose_lanes<Gamma2>(vld1q_s32(&w.coeffs[n]));
    // +1 for a positive low part, else -1; only where the hint is 1.
    const int32x4_t not_positive = vreinterpretq_s32_u32(vcleq_s32(d.low, vdupq_n_s32(0)));
    const int32x4_t step = vorrq_s32(not_positive, vdupq_n_s32(1));
    const int32x4_t hinted = vnegq_s32(vld1q_s32(&hint.coeffs[n]));
    int32x4_t high = vaddq_s32(d.high, vandq_s32(step, hinted));
    if constexpr (kParts == 16) {
      high = vandq_s32(high, vdupq_n_s32(15));
    } else {
      const int32x4_t parts = vdupq_n_s32(kParts);
      high = vaddq_s32(high, vandq_s32(vshrq_n_s32(high, 31), parts));
      high = vsubq_s32(high, vandq_s32(vshrq_n_s32(vsubq_s32(vdupq_n_s32(kParts - 1), high), 31), parts));
    }
    vst1q_s32(&w.coeffs[n], high);
  });
}

template void decompose<kGamma2Low>(Poly&, Poly&);
template void decompose<kGamma2High>(Poly&, Poly&);
template void use_hint<kGamma2Low>(Poly&, const Poly&);
template void use_hint<kGamma2High>(Poly&, const Poly&);

}  // namespace qiz::lc::mldsa::neon

#endif
