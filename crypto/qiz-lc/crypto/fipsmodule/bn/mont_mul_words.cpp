// The portable Montgomery product r = a b 2^(-64 num) mod np, in three
// shapes chosen by width: a square 8 words at a time, 4 words of b per step,
// or one word of b per step. Every shape keeps its running value on the
// stack and wipes it; r is written last, so it may be a or b.
#include <algorithm>
#include <array>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

thread_local MontPath last_mont_path = MontPath::kNone;

// t[0 .. len) += a * w for the num-word a, the carry run to the end; the
// sum must fit in len words.
void add_row(BN_ULONG* t, std::size_t len, const BN_ULONG* a, std::size_t num, BN_ULONG w) {
  BN_ULONG carry = bn_mul_add_words(t, a, num, w);
  for (std::size_t i = num; i < len; ++i) {
    t[i] = CRYPTO_addc_u64(t[i], carry, 0, &carry);
  }
}

// b's words taken step words at a time: the window t += a * (the step's
// words of b), then step quotient words clear its low words and the window
// moves up by step words. Its value stays below 2 np between steps, so
// num + step + 1 words hold it.
template <std::size_t step>
void mul_mont_rows(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                   BN_ULONG n0, std::size_t num) {
  constexpr std::size_t kSpare = step + 1;
  std::array<BN_ULONG, 2 * BN_MONTGOMERY_MAX_WORDS + kSpare> t;
  const std::size_t len = num + kSpare;
  const std::size_t used = 2 * num + kSpare;
  std::fill_n(t.begin(), used, BN_ULONG{0});
  for (std::size_t i = 0; i < num; i += step) {
    BN_ULONG* const window = t.data() + i;
    for (std::size_t j = 0; j < step; ++j) {
      add_row(window + j, len - j, a, num, b[i + j]);
    }
    for (std::size_t j = 0; j < step; ++j) {
      add_row(window + j, len - j, np, num, window[j] * n0);
    }
  }
  bn_reduce_once(r, t.data() + num, t[2 * num], np, num);
  OPENSSL_cleanse(t.data(), sizeof(BN_ULONG) * used);
}

// a^2 in full (Karatsuba where a kernel exists), then the quotient words
// clear its low half.
void sqr_mont(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, BN_ULONG n0, std::size_t num) {
  std::array<BN_ULONG, 2 * BN_MONTGOMERY_MAX_WORDS> z;
  std::array<BN_ULONG, kMontKernelScratchWords> t;
  bn_mont_full_product(z.data(), a, a, num, t.data());
  const BN_ULONG carry = bn_mont_reduce_words(num, z.data(), np, n0);
  bn_reduce_once(r, z.data() + num, carry, np, num);
  OPENSSL_cleanse(z.data(), sizeof(BN_ULONG) * 2 * num);
  OPENSSL_cleanse(t.data(), sizeof(BN_ULONG) * bn_mont_full_product_scratch(num, true));
}

}  // namespace

void bn_mont_record_path(MontPath path) { last_mont_path = path; }

MontPath bn_last_mont_path() { return last_mont_path; }

void bn_mul_mont_word_by_word(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b,
                              const BN_ULONG* np, const BN_ULONG* n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 1 && num <= BN_MONTGOMERY_MAX_WORDS);
  mul_mont_rows<1>(r, a, b, np, n0[0], num);
}

void bn_mul_mont_four_way(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                          const BN_ULONG* n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 4 && num % 4 == 0 && num <= BN_MONTGOMERY_MAX_WORDS);
  mul_mont_rows<4>(r, a, b, np, n0[0], num);
}

void bn_sqr_mont_8n(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
                    std::size_t num) {
  QIZ_LC_ASSERT(num >= 8 && num % 8 == 0 && num <= BN_MONTGOMERY_MAX_WORDS);
  sqr_mont(r, a, np, n0[0], num);
}

int bn_mul_mont_nohw(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                     const BN_ULONG* n0, std::size_t num) {
  if (num % 8 == 0 && a == b) {
    bn_mont_record_path(MontPath::kSquare8);
    bn_sqr_mont_8n(r, a, np, n0, num);
  } else if (num % 4 == 0) {
    bn_mont_record_path(MontPath::kFourWay);
    bn_mul_mont_four_way(r, a, b, np, n0, num);
  } else {
    bn_mont_record_path(MontPath::kWordByWord);
    bn_mul_mont_word_by_word(r, a, b, np, n0, num);
  }
  return 1;
}

}  // namespace qiz::lc::bn
