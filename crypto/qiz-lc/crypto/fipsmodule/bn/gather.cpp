// The masked table read of the fixed-window exponentiation: every row read
// in full and combined under a mask that is all ones only for the wanted
// row, so neither the timing nor the addresses reveal the index.
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"

namespace qiz::lc::bn {

void bn_gather_row_nohw(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                        BN_ULONG idx) {
  for (std::size_t j = 0; j < width; ++j) {
    out[j] = 0;
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const BN_ULONG mask = constant_time_eq_w(i, idx);
    const BN_ULONG* row = table + i * width;
    for (std::size_t j = 0; j < width; ++j) {
      out[j] |= row[j] & mask;
    }
  }
}

void bn_gather_row(BN_ULONG* out, const BN_ULONG* table, std::size_t rows, std::size_t width,
                   BN_ULONG idx) {
#if defined(__aarch64__)
  if ((OPENSSL_armcap & cpucap::kAdvancedSimd) != 0) {
    if (width == 32) {
      bn_gather_row_32(out, table, rows, idx);
    } else if (width == 16) {
      bn_gather_row_16(out, table, rows, idx);
    } else if (width % 8 != 0) {
      bn_gather_row_words(out, table, rows, width, idx);
    } else {
      bn_gather_row_8n(out, table, rows, width, idx);
    }
    return;
  }
#endif
  bn_gather_row_nohw(out, table, rows, width, idx);
}

}  // namespace qiz::lc::bn
