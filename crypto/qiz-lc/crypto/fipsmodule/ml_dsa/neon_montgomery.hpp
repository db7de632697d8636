// Montgomery products on Advanced SIMD lanes, computed exactly as the
// scalar montgomery_reduce does: the same values, bit for bit.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/params.hpp"

namespace qiz::lc::mldsa::neon {

inline int32x2_t montgomery_reduce(int64x2_t a) {
  const int32x2_t t = vmul_s32(vmovn_s64(a), vdup_n_s32(static_cast<std::int32_t>(kQInv)));
  return vshrn_n_s64(vsubq_s64(a, vmull_s32(t, vdup_n_s32(kQ))), 32);
}

inline int32x4_t montgomery_reduce(int64x2_t low, int64x2_t high) {
  return vcombine_s32(montgomery_reduce(low), montgomery_reduce(high));
}

inline int32x4_t montgomery_mul(int32x4_t a, int32x4_t b) {
  return montgomery_reduce(vmull_s32(vget_low_s32(a), vget_low_s32(b)), vmull_high_s32(a, b));
}

}  // namespace qiz::lc::mldsa::neon

#endif
