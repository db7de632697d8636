// Montgomery products and conversions of 1 to 9 words for the elliptic-curve
// field and scalar code: no numbers, no allocation, stack buffers wiped.
// Sizes are fixed by the library, so a wrong one aborts.
#include <algorithm>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

void bn_mod_mul_montgomery_small(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                                 std::size_t num, const BN_MONT_CTX* mont) {
  QIZ_LC_ASSERT(num == static_cast<std::size_t>(mont->N.width) && num >= 1 &&
                num <= BN_SMALL_MAX_WORDS);
  if (num > 1) {
    bn_mul_mont_small_words(r, a, b, mont->N.d, mont->n0[0], num);
    return;
  }
  BN_ULONG product[2 * BN_SMALL_MAX_WORDS];
  if (a == b) {
    bn_sqr_small(product, 2 * num, a, num);
  } else {
    bn_mul_small(product, 2 * num, a, num, b, num);
  }
  QIZ_LC_ASSERT(bn_from_montgomery_in_place(r, num, product, 2 * num, mont));
  OPENSSL_cleanse(product, sizeof(product));
}

void bn_to_montgomery_small(BN_ULONG* r, const BN_ULONG* a, std::size_t num,
                            const BN_MONT_CTX* mont) {
  bn_mod_mul_montgomery_small(r, a, mont->RR.d, num, mont);
}

void bn_from_montgomery_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a,
                              std::size_t num_a, const BN_MONT_CTX* mont) {
  QIZ_LC_ASSERT(num_r == static_cast<std::size_t>(mont->N.width) && num_r <= BN_SMALL_MAX_WORDS &&
                num_a <= 2 * num_r);
  BN_ULONG wide[2 * BN_SMALL_MAX_WORDS] = {};
  std::copy_n(a, num_a, wide);
  QIZ_LC_ASSERT(bn_from_montgomery_in_place(r, num_r, wide, 2 * num_r, mont));
  OPENSSL_cleanse(wide, sizeof(wide));
}

}  // namespace qiz::lc::bn
