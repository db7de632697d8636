// Word helpers of the fixed-size Montgomery product: the column-wise
// products and squares for sizes without a dedicated kernel, and the final
// comparison and masked subtraction. Time depends only on lengths.
#include <algorithm>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

void bn_mul_generic_words(std::size_t k, BN_ULONG* z, std::size_t m, const BN_ULONG* x,
                          std::size_t n, const BN_ULONG* y) {
  Column column;
  for (std::size_t col = 0; col < k; ++col) {
    // i + j = col with i < m and j < n.
    for (std::size_t i = col >= n ? col - n + 1 : 0; i < std::min(col + 1, m); ++i) {
      column.add(x[i], y[col - i]);
    }
    z[col] = column.take();
  }
}

void bn_sqr_generic_words(std::size_t k, BN_ULONG* z, std::size_t n, const BN_ULONG* x) {
  Column column;
  for (std::size_t col = 0; col < k; ++col) {
    // Each pair i < j once, doubled; the square term on even columns.
    Column cross;
    for (std::size_t i = col >= n ? col - n + 1 : 0; 2 * i < col; ++i) {
      cross.add(x[i], x[col - i]);
    }
    column.add_twice(cross);
    if (col % 2 == 0 && col / 2 < n) {
      column.add(x[col / 2], x[col / 2]);
    }
    z[col] = column.take();
  }
}

int bn_ge_words(std::size_t m, const BN_ULONG* x, std::size_t n, const BN_ULONG* y) {
  // x - y with the shorter number zero-extended; no borrow out means x >= y.
  BN_ULONG borrow = 0;
  for (std::size_t i = 0; i < std::max(m, n); ++i) {
    CRYPTO_subc_u64(i < m ? x[i] : 0, i < n ? y[i] : 0, borrow, &borrow);
  }
  return static_cast<int>(1 - borrow);
}

BN_ULONG bn_cond_sub_words(std::size_t k, BN_ULONG* z, const BN_ULONG* x, BN_ULONG p,
                           const BN_ULONG* y) {
  const BN_ULONG subtract = ~constant_time_is_zero_w(p);
  BN_ULONG borrow = 0;
  for (std::size_t i = 0; i < k; ++i) {
    z[i] = CRYPTO_subc_u64(x[i], y[i] & subtract, borrow, &borrow);
  }
  return borrow;
}

}  // namespace qiz::lc::bn
