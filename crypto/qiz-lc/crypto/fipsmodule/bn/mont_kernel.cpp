// The fixed-size Montgomery product: a full product (Karatsuba at 16, 24 and
// 32 words, column-wise otherwise), a word-block reduction and one masked
// subtraction. The product and scratch hold secret material and are wiped.
#include <array>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

std::size_t bn_mont_full_product_scratch(std::size_t num, bool square) {
  switch (num) {
    case 16:
      return square ? 24 : 32;
    case 24:
      return square ? 36 : 48;
    case 32:
      return square ? 72 : 96;
    default:
      return 0;
  }
}

void bn_mont_full_product(BN_ULONG* z, const BN_ULONG* a, const BN_ULONG* b, std::size_t num,
                          BN_ULONG* t) {
  // Pointer equality, not value equality, selects the square.
  const bool square = a == b;
  if (num == 32) {
    square ? bn_karatsuba_sqr_32(z, a, t) : bn_karatsuba_mul_32(z, a, b, t);
  } else if (num == 24) {
    square ? bn_karatsuba_sqr_24(z, a, t) : bn_karatsuba_mul_24(z, a, b, t);
  } else if (num == 16) {
    square ? bn_karatsuba_sqr_16(z, a, t) : bn_karatsuba_mul_16(z, a, b, t);
  } else if (square) {
    bn_sqr_generic_words(2 * num, z, num, a);
  } else {
    bn_mul_generic_words(2 * num, z, num, a, num, b);
  }
}

void bn_mul_mont_karatsuba_inner(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                 const BN_ULONG* n, BN_ULONG n0, std::size_t num, BN_ULONG* z,
                                 BN_ULONG* t) {
  bn_mont_full_product(z, a, b, num, t);
  const BN_ULONG carry = bn_mont_reduce_words(num, z, n, n0);
  const BN_ULONG ge = static_cast<BN_ULONG>(bn_ge_words(num, z + num, num, n));
  bn_cond_sub_words(num, r, z + num, carry | ge, n);
  OPENSSL_cleanse(z, sizeof(BN_ULONG) * 2 * num);
  OPENSSL_cleanse(t, sizeof(BN_ULONG) * bn_mont_full_product_scratch(num, a == b));
}

void bn_mul_mont_karatsuba(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* n,
                           BN_ULONG n0, std::size_t num) {
  std::array<BN_ULONG, 2 * BN_MONTGOMERY_MAX_WORDS> z;
  std::array<BN_ULONG, kMontKernelScratchWords> t;
  bn_mul_mont_karatsuba_inner(r, a, b, n, n0, num, z.data(), t.data());
}

}  // namespace qiz::lc::bn
