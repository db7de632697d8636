// The masked table read on Advanced SIMD: rows of 16 and 32 words stay in
// vector registers and are picked by bitwise select; other widths go 8 words
// or one word at a time through memory.
#if defined(__aarch64__)

#include <arm_neon.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

uint64x2_t row_mask(std::size_t row, BN_ULONG idx) {
  return vdupq_n_u64(constant_time_eq_w(row, idx));
}

template <std::size_t kWidth>
void gather_in_registers(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, BN_ULONG idx) {
  uint64x2_t acc[kWidth / 2];
  for (uint64x2_t& v : acc) {
    v = vdupq_n_u64(0);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const uint64x2_t mask = row_mask(i, idx);
    const BN_ULONG* row = table + i * kWidth;
    for (std::size_t j = 0; j < kWidth / 2; ++j) {
      acc[j] = vbslq_u64(mask, vld1q_u64(row + 2 * j), acc[j]);
    }
  }
  for (std::size_t j = 0; j < kWidth / 2; ++j) {
    vst1q_u64(out + 2 * j, acc[j]);
  }
}

}  // namespace

void bn_gather_row_32(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, BN_ULONG idx) {
  gather_in_registers<32>(out, table, rows, idx);
}

void bn_gather_row_16(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, BN_ULONG idx) {
  gather_in_registers<16>(out, table, rows, idx);
}

void bn_gather_row_words(BN_ULONG* out, const BN_ULONG* table, std::size_t rows,
                         std::size_t width, BN_ULONG idx) {
  for (std::size_t j = 0; j < width; ++j) {
    vst1_u64(out + j, vdup_n_u64(0));
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const uint64x1_t mask = vdup_n_u64(constant_time_eq_w(i, idx));
    const BN_ULONG* row = table + i * width;
    for (std::size_t j = 0; j < width; ++j) {
      vst1_u64(out + j, vorr_u64(vld1_u64(out + j), vand_u64(vld1_u64(row + j), mask)));
    }
  }
}

void bn_gather_row_8n(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                      BN_ULONG idx) {
  const uint64x2_t zero = vdupq_n_u64(0);
  for (std::size_t j = 0; j < width; j += 8) {
    vst1q_u64(out + j, zero);
    vst1q_u64(out + j + 2, zero);
    vst1q_u64(out + j + 4, zero);
    vst1q_u64(out + j + 6, zero);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const uint64x2_t mask = row_mask(i, idx);
    const BN_ULONG* row = table + i * width;
    for (std::size_t j = 0; j < width; j += 2) {
      vst1q_u64(out + j, vbslq_u64(mask, vld1q_u64(row + j), vld1q_u64(out + j)));
    }
  }
}

}  // namespace qiz::lc::bn

#endif  // defined(__aarch64__)
