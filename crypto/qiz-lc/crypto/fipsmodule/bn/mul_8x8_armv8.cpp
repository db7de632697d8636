// The 8 x 8-word base product of the Karatsuba kernels on Advanced SIMD: the
// low halves of the 64 word products come from 32-bit lane multiplies on the
// vector unit while the scalar unit forms their high halves, then the columns
// are summed. The results equal the column-wise products.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

constexpr std::size_t kWords = 8;

// lo[i][j] = x[i] y[j] mod 2^64, two columns per step:
// (a1 2^32 + a0)(b1 2^32 + b0) = a0 b0 + (a0 b1 + a1 b0) 2^32 mod 2^64.
void low_halves(BN_ULONG lo[kWords][kWords], const BN_ULONG* x, const BN_ULONG* y) {
  uint32x2_t y_low[kWords / 2], y_high[kWords / 2];
  for (std::size_t j = 0; j < kWords / 2; ++j) {
    const uint64x2_t yj = vld1q_u64(y + 2 * j);
    y_low[j] = vmovn_u64(yj);
    y_high[j] = vshrn_n_u64(yj, 32);
  }
  for (std::size_t i = 0; i < kWords; ++i) {
    const uint64x2_t xi = vdupq_n_u64(x[i]);
    const uint32x2_t x_low = vmovn_u64(xi);
    const uint32x2_t x_high = vshrn_n_u64(xi, 32);
    for (std::size_t j = 0; j < kWords / 2; ++j) {
      const uint32x2_t cross = vadd_u32(vmul_u32(x_low, y_high[j]), vmul_u32(x_high, y_low[j]));
      vst1q_u64(&lo[i][2 * j], vaddq_u64(vmull_u32(x_low, y_low[j]), vshll_n_u32(cross, 32)));
    }
  }
}

}  // namespace

void bn_mul_8x8_words_neon(BN_ULONG* z, const BN_ULONG* x, const BN_ULONG* y) {
  BN_ULONG lo[kWords][kWords];
  low_halves(lo, x, y);
  // Column k collects the low halves of x[i] y[k - i] and the high halves
  // of x[i] y[k - 1 - i].
  Column column;
  for (std::size_t k = 0; k < 2 * kWords - 1; ++k) {
    for (std::size_t i = k < kWords ? 0 : k - kWords + 1; i <= k && i < kWords; ++i) {
      column.add_wide(lo[i][k - i]);
    }
    for (std::size_t i = k < kWords ? 0 : k - kWords; k >= 1 && i <= k - 1 && i < kWords; ++i) {
      column.add_wide(static_cast<BN_ULONG>((static_cast<crypto_dword_t>(x[i]) * y[k - 1 - i]) >> 64));
    }
    z[k] = column.take();
  }
  // The last column: the high half of x[7] y[7].
  column.add_wide(static_cast<BN_ULONG>((static_cast<crypto_dword_t>(x[kWords - 1]) * y[kWords - 1]) >> 64));
  z[2 * kWords - 1] = column.take();
}

void bn_sqr_8_words_neon(BN_ULONG* z, const BN_ULONG* x) { bn_mul_8x8_words_neon(z, x, x); }

}  // namespace qiz::lc::bn

#endif  // defined(__aarch64__)
