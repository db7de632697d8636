// Word helpers for the final step of the fixed-size Montgomery product: a
// comparison and a masked subtraction whose time depends only on the lengths.
#include <algorithm>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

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
