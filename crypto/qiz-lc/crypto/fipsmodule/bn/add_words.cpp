// The portable word loops: the code everywhere but AArch64, and the
// reference the assembly is tested against there.
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

BN_ULONG bn_add_words_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
  BN_ULONG carry = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) {
    const crypto_dword_t sum = static_cast<crypto_dword_t>(a[i]) + b[i] + carry;
    r[i] = static_cast<BN_ULONG>(sum);
    carry = static_cast<BN_ULONG>(sum >> 64);
  }
  return carry;
}

BN_ULONG bn_sub_words_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
  BN_ULONG borrow = 0;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < n; ++i) {
    const crypto_dword_t difference = static_cast<crypto_dword_t>(a[i]) - b[i] - borrow;
    r[i] = static_cast<BN_ULONG>(difference);
    borrow = static_cast<BN_ULONG>(difference >> 64) & 1;
  }
  return borrow;
}

}  // namespace qiz::lc::bn
