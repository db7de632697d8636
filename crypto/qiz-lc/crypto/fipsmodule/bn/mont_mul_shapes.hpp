// The three shapes of the Montgomery product r = a b 2^(-64 num) mod np,
// written once over a word kernel W that supplies
//   W::mul_add(r, a, n, w): r[0 .. n) += a * w, returning the carry word;
//   W::finish(r, t, carry, np, num): r = (carry 2^(64 num) + t) mod np for a
//     value below 2 np, zeroing t's num words;
//   W::reduce(k, z, m, w): the reduction of bn_mont_reduce_words;
//   W::kColumnProduct: whether the 4-word shape sums its products column by
//     column (mul_columns) or adds rows of 4 words through W::mul_add.
// The portable twin and the AArch64 one instantiate it. Each shape keeps its
// running value on the stack and wipes it; r is written last, so it may be a
// or b.
#pragma once

#include <algorithm>
#include <array>

#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/column.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn::mont_shapes {

// t[0 .. len) += a * w for the num-word a, the carry run to the end; the
// sum must fit in len words.
template <typename W>
void add_row(BN_ULONG* t, std::size_t len, const BN_ULONG* a, std::size_t num, BN_ULONG w) {
  BN_ULONG carry = W::mul_add(t, a, num, w);
  for (std::size_t i = num; i < len; ++i) {
    t[i] = CRYPTO_addc_u64(t[i], carry, 0, &carry);
  }
}

// With w = -m^(-1) mod 2^64: word i of the quotient clears word i of z (and
// is left there); the carries out of each row's top word collect in one bit,
// since z + q m < 2^(64 k) 2 m.
template <typename W>
BN_ULONG reduce_rows(std::size_t k, BN_ULONG* z, const BN_ULONG* m, BN_ULONG w) {
  BN_ULONG carry = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const BN_ULONG q = z[i] * w;
    const BN_ULONG high = W::mul_add(z + i, m, k, q);
    z[i + k] = CRYPTO_addc_u64(z[i + k], high, carry, &carry);
    z[i] = q;
  }
  return carry;
}

// b's words taken step words at a time: the window t += a * (the step's
// words of b), then step quotient words clear its low words and the window
// moves up by step words. Its value stays below 2 np between steps, so
// num + step + 1 words hold it.
template <typename W, std::size_t step>
void mul_rows(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np, BN_ULONG n0,
              std::size_t num) {
  constexpr std::size_t kSpare = step + 1;
  std::array<BN_ULONG, 2 * BN_MONTGOMERY_MAX_WORDS + kSpare> t;
  const std::size_t len = num + kSpare;
  const std::size_t used = 2 * num + kSpare;
  std::fill_n(t.begin(), used, BN_ULONG{0});
  for (std::size_t i = 0; i < num; i += step) {
    BN_ULONG* const window = t.data() + i;
    for (std::size_t j = 0; j < step; ++j) {
      add_row<W>(window + j, len - j, a, num, b[i + j]);
    }
    for (std::size_t j = 0; j < step; ++j) {
      add_row<W>(window + j, len - j, np, num, window[j] * n0);
    }
  }
  W::finish(r, t.data() + num, t[2 * num], np, num);
  OPENSSL_cleanse(t.data(), sizeof(BN_ULONG) * used);
}

// The product and its reduction interleaved column by column: column i
// sums a_j b_(i-j) and q_j np_(i-j) in registers, and below num it fixes
// quotient word i, which clears it. The quotient words are the row-wise
// ones, so is every output word.
template <typename W>
void mul_columns(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                 BN_ULONG n0, std::size_t num) {
  std::array<BN_ULONG, BN_MONTGOMERY_MAX_WORDS> q;
  std::array<BN_ULONG, BN_MONTGOMERY_MAX_WORDS> t;
  Column column;
  for (std::size_t i = 0; i < num; ++i) {
#pragma GCC unroll 4
    for (std::size_t j = 0; j < i; ++j) {
      column.add(a[j], b[i - j]);
      column.add(q[j], np[i - j]);
    }
    column.add(a[i], b[0]);
    const BN_ULONG low = column.take();
    q[i] = low * n0;
    const crypto_dword_t cleared = static_cast<crypto_dword_t>(q[i]) * np[0] + low;
    column.add_word(static_cast<BN_ULONG>(cleared >> 64));
  }
  for (std::size_t i = num; i < 2 * num; ++i) {
#pragma GCC unroll 4
    for (std::size_t j = i - num + 1; j < num; ++j) {
      column.add(a[j], b[i - j]);
      column.add(q[j], np[i - j]);
    }
    t[i - num] = column.take();
  }
  W::finish(r, t.data(), column.take(), np, num);
  OPENSSL_cleanse(q.data(), sizeof(BN_ULONG) * num);
}

// a^2 in full (Karatsuba where a kernel exists), then the quotient words
// clear its low half.
template <typename W>
void sqr_reduce(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, BN_ULONG n0,
                std::size_t num) {
  std::array<BN_ULONG, 2 * BN_MONTGOMERY_MAX_WORDS> z;
  std::array<BN_ULONG, kMontKernelScratchWords> t;
  bn_mont_full_product(z.data(), a, a, num, t.data());
  const BN_ULONG carry = W::reduce(num, z.data(), np, n0);
  W::finish(r, z.data() + num, carry, np, num);
  OPENSSL_cleanse(z.data(), sizeof(BN_ULONG) * num);
  OPENSSL_cleanse(t.data(), sizeof(BN_ULONG) * bn_mont_full_product_scratch(num, true));
}

template <typename W>
void word_by_word(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
                  const BN_ULONG* n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 1 && num <= BN_MONTGOMERY_MAX_WORDS);
  mul_rows<W, 1>(r, a, b, np, n0[0], num);
}

template <typename W>
void four_way(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
              const BN_ULONG* n0, std::size_t num) {
  QIZ_LC_ASSERT(num >= 4 && num % 4 == 0 && num <= BN_MONTGOMERY_MAX_WORDS);
  if constexpr (W::kColumnProduct) {
    mul_columns<W>(r, a, b, np, n0[0], num);
  } else {
    mul_rows<W, 4>(r, a, b, np, n0[0], num);
  }
}

template <typename W>
void square_8n(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* np, const BN_ULONG* n0,
               std::size_t num) {
  QIZ_LC_ASSERT(num >= 8 && num % 8 == 0 && num <= BN_MONTGOMERY_MAX_WORDS);
  sqr_reduce<W>(r, a, np, n0[0], num);
}

// The square when num is a multiple of 8 and a is b, 4 words per step for
// multiples of 4, else word by word. Returns 1.
template <typename W>
int dispatch(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np,
             const BN_ULONG* n0, std::size_t num) {
  if (num % 8 == 0 && a == b) {
    bn_mont_record_path(MontPath::kSquare8);
    square_8n<W>(r, a, np, n0, num);
  } else if (num % 4 == 0) {
    bn_mont_record_path(MontPath::kFourWay);
    four_way<W>(r, a, b, np, n0, num);
  } else {
    bn_mont_record_path(MontPath::kWordByWord);
    word_by_word<W>(r, a, b, np, n0, num);
  }
  return 1;
}

}  // namespace qiz::lc::bn::mont_shapes
