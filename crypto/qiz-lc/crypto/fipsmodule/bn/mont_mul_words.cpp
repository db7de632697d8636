// The portable word-by-word Montgomery product: one word of b per step, its
// multiple of N added in the same step, so no double-width product is kept.
#include <algorithm>
#include <array>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// t[0 .. num + 2) += a * w, a having num words; the sum must fit.
void add_multiple(BN_ULONG* t, const BN_ULONG* a, std::size_t num, BN_ULONG w) {
  BN_ULONG carry = 0;
  t[num] = CRYPTO_addc_u64(t[num], bn_mul_add_words(t, a, num, w), 0, &carry);
  t[num + 1] += carry;
}

}  // namespace

void bn_mul_mont_word_by_word(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                              const BN_ULONG* np, const BN_ULONG* n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 1 && num <= BN_MONTGOMERY_MAX_WORDS);
  // t stays below 2 N between steps: num words and a carry bit, plus one word
  // of headroom for the step's sums.
  std::array<BN_ULONG, BN_MONTGOMERY_MAX_WORDS + 2> t{};
  for (std::size_t i = 0; i < num; ++i) {
    add_multiple(t.data(), a, num, b[i]);
    add_multiple(t.data(), np, num, t[0] * n0[0]);
    // The low word is now zero: dividing by 2^64 is a shift by one word.
    std::copy(t.begin() + 1, t.begin() + static_cast<std::ptrdiff_t>(num) + 2, t.begin());
    t[num + 1] = 0;
  }
  // Written only now, so r may be a or b.
  bn_reduce_once(r, t.data(), t[num], np, num);
  OPENSSL_cleanse(t.data(), sizeof(BN_ULONG) * (num + 2));
}

}  // namespace qiz::lc::bn
