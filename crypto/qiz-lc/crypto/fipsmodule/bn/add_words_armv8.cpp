// The word loops on AArch64: the carry stays in the flags across each
// two-word step (adcs/sbcs), with a one-word tail.
#if defined(__aarch64__)

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

BN_ULONG bn_add_words_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
  std::size_t pairs = n / 2;
  BN_ULONG carry, a0, a1, b0, b1;
  __asm__ volatile(
      "cmn xzr, xzr\n"  // carry clear
      "cbz %[pairs], 2f\n"
      "1:\n"
      "ldp %[a0], %[a1], [%[a]], #16\n"
      "ldp %[b0], %[b1], [%[b]], #16\n"
      "adcs %[a0], %[a0], %[b0]\n"
      "adcs %[a1], %[a1], %[b1]\n"
      "stp %[a0], %[a1], [%[r]], #16\n"
      "sub %[pairs], %[pairs], #1\n"
      "cbnz %[pairs], 1b\n"
      "2:\n"
      "tbz %[n], #0, 3f\n"
      "ldr %[a0], [%[a]]\n"
      "ldr %[b0], [%[b]]\n"
      "adcs %[a0], %[a0], %[b0]\n"
      "str %[a0], [%[r]]\n"
      "3:\n"
      "cset %[carry], cs\n"
      : [carry] "=&r"(carry), [pairs] "+&r"(pairs), [r] "+&r"(r), [a] "+&r"(a), [b] "+&r"(b),
        [a0] "=&r"(a0), [a1] "=&r"(a1), [b0] "=&r"(b0), [b1] "=&r"(b1)
      : [n] "r"(n)
      : "cc", "memory");
  return carry;
}

BN_ULONG bn_sub_words_armv8(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, std::size_t n) {
  std::size_t pairs = n / 2;
  BN_ULONG borrow, a0, a1, b0, b1;
  __asm__ volatile(
      "cmp xzr, xzr\n"  // carry set: no borrow
      "cbz %[pairs], 2f\n"
      "1:\n"
      "ldp %[a0], %[a1], [%[a]], #16\n"
      "ldp %[b0], %[b1], [%[b]], #16\n"
      "sbcs %[a0], %[a0], %[b0]\n"
      "sbcs %[a1], %[a1], %[b1]\n"
      "stp %[a0], %[a1], [%[r]], #16\n"
      "sub %[pairs], %[pairs], #1\n"
      "cbnz %[pairs], 1b\n"
      "2:\n"
      "tbz %[n], #0, 3f\n"
      "ldr %[a0], [%[a]]\n"
      "ldr %[b0], [%[b]]\n"
      "sbcs %[a0], %[a0], %[b0]\n"
      "str %[a0], [%[r]]\n"
      "3:\n"
      "cset %[borrow], cc\n"
      : [borrow] "=&r"(borrow), [pairs] "+&r"(pairs), [r] "+&r"(r), [a] "+&r"(a), [b] "+&r"(b),
        [a0] "=&r"(a0), [a1] "=&r"(a1), [b0] "=&r"(b0), [b1] "=&r"(b1)
      : [n] "r"(n)
      : "cc", "memory");
  return borrow;
}

}  // namespace qiz::lc::bn

#endif  // defined(__aarch64__)
