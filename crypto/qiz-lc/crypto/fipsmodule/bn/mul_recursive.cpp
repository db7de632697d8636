// Schoolbook and Karatsuba products and squares on word arrays. The
// recursive routines never branch on values: the signs of the half
// differences become masks that select between precomputed results.
#include <algorithm>
#include <cstdlib>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

std::size_t word_count(int n) { return static_cast<std::size_t>(n); }

void zero_words(BN_ULONG* r, int n) { std::fill(r, r + n, BN_ULONG{0}); }

// Word steps with plain comparisons for the carries: in the fused loops below
// they keep every chain in registers, where double words spill.
inline BN_ULONG add_with_carry(BN_ULONG x, BN_ULONG y, BN_ULONG* carry) {
  const BN_ULONG sum = x + y;
  const BN_ULONG out = sum + *carry;
  *carry = static_cast<BN_ULONG>(sum < x) | static_cast<BN_ULONG>(out < sum);
  return out;
}

inline BN_ULONG sub_with_borrow(BN_ULONG x, BN_ULONG y, BN_ULONG* borrow) {
  const BN_ULONG difference = x - y;
  const BN_ULONG out = difference - *borrow;
  *borrow = static_cast<BN_ULONG>(x < y) | static_cast<BN_ULONG>(difference < *borrow);
  return out;
}

// r = |a - b| over cl + |dl| words (see bn_sub_part_words); returns an all-ones
// mask when a < b. tmp holds as many words as r.
BN_ULONG abs_sub_part_words(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int cl, int dl,
                            BN_ULONG* tmp) {
  BN_ULONG borrow = 0;
  if (dl == 0) {
    // Halves of equal length, the usual case: both differences in one pass.
    BN_ULONG reverse = 0;
    for (int i = 0; i < cl; ++i) {
      tmp[i] = sub_with_borrow(a[i], b[i], &borrow);
      r[i] = sub_with_borrow(b[i], a[i], &reverse);
    }
  } else {
    borrow = bn_sub_part_words(tmp, a, b, cl, dl);
    bn_sub_part_words(r, b, a, cl, -dl);
  }
  const BN_ULONG mask = 0 - borrow;
  bn_select_words(r, mask, r, tmp, word_count(cl + std::abs(dl)));
  return mask;
}

// Adds carry into r[0 .. n) and returns what is left over.
BN_ULONG propagate_carry(BN_ULONG* r, int n, BN_ULONG carry) {
  for (int i = 0; i < n; ++i) {
    BN_ULONG out = 0;
    r[i] = add_with_carry(r[i], carry, &out);
    carry = out;
  }
  return carry;
}

// The Karatsuba combination: r holds lo (n2 words) and hi (n2 words) from word
// 0 and the product is lo + hi * B^(2 half) + (lo + hi -+ mid) * B^half, where
// mid = t[n2 .. 2 n2) is the magnitude of the middle product and neg says it
// is negative. t[0 .. n2) is scratch. Returns the carry left beyond r's total
// words.
BN_ULONG karatsuba_combine(BN_ULONG* r, int half, int n2, int total, BN_ULONG* t, BN_ULONG neg) {
  const std::size_t n = word_count(n2);
  const BN_ULONG sum_carry = bn_add_words(t, r, r + n2, n);
  const BN_ULONG* mid = t + n2;
  BN_ULONG* out = r + half;
  // Both signs of the middle term in one pass, each with its own carry chain,
  // the chosen one added straight into r.
  BN_ULONG plus = 0, minus = 0, into = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const BN_ULONG p = add_with_carry(t[i], mid[i], &plus);
    const BN_ULONG m = sub_with_borrow(t[i], mid[i], &minus);
    out[i] = add_with_carry(out[i], constant_time_select_w(neg, m, p), &into);
  }
  const BN_ULONG c = constant_time_select_w(neg, sum_carry - minus, sum_carry + plus) + into;
  return propagate_carry(r + half + n2, total - half - n2, c);
}

// Whole power-of-two blocks of 8, 16 and 32 words take the fixed-size
// kernels, whose scratch (at most 3 n2 words) fits in the 4 n2 words given.
bool fixed_size_mul(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n2, BN_ULONG* t) {
  switch (n2) {
    case 8:
      bn_mul_comba8(r, a, b);
      return true;
    case 16:
      bn_karatsuba_mul_16(r, a, b, t);
      return true;
    case 32:
      bn_karatsuba_mul_32(r, a, b, t);
      return true;
    default:
      return false;
  }
}

bool fixed_size_sqr(BN_ULONG* r, const BN_ULONG* a, int n2, BN_ULONG* t) {
  switch (n2) {
    case 8:
      bn_sqr_comba8(r, a);
      return true;
    case 16:
      bn_karatsuba_sqr_16(r, a, t);
      return true;
    case 32:
      bn_karatsuba_sqr_32(r, a, t);
      return true;
    default:
      return false;
  }
}

}  // namespace

void bn_mul_normal(BN_ULONG* r, const BN_ULONG* a, int na, const BN_ULONG* b, int nb) {
  if (na < nb) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  if (nb <= 0) {
    zero_words(r, na);
    return;
  }
  r[na] = bn_mul_words(r, a, word_count(na), b[0]);
  for (int j = 1; j < nb; ++j) {
    r[j + na] = bn_mul_add_words(r + j, a, word_count(na), b[j]);
  }
}

void bn_sqr_normal(BN_ULONG* r, const BN_ULONG* a, int n, BN_ULONG* tmp) {
  if (n <= 0) {
    return;
  }
  const int max = 2 * n;
  r[0] = 0;
  r[max - 1] = 0;
  // Row i adds a[i] * a[i+1 ..) at word 2i + 1; its carry lands on a word
  // no earlier row has reached.
  if (n > 1) {
    r[n] = bn_mul_words(r + 1, a + 1, word_count(n - 1), a[0]);
  }
  for (int i = 1; i < n - 1; ++i) {
    r[n + i] = bn_mul_add_words(r + 2 * i + 1, a + i + 1, word_count(n - 1 - i), a[i]);
  }
  bn_add_words(r, r, r, word_count(max));
  bn_sqr_words(tmp, a, word_count(n));
  bn_add_words(r, r, tmp, word_count(max));
}

void bn_mul_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n2, int dna, int dnb,
                      BN_ULONG* t) {
  QIZ_LC_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
  QIZ_LC_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dna && dna <= 0);
  QIZ_LC_ASSERT(-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dnb && dnb <= 0);
  if (dna == 0 && dnb == 0 && fixed_size_mul(r, a, b, n2, t)) {
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_mul_normal(r, a, n2 + dna, b, n2 + dnb);
    if (dna + dnb < 0) {
      zero_words(r + 2 * n2 + dna + dnb, -(dna + dnb));
    }
    return;
  }
  const int n = n2 / 2;
  const int tna = n + dna;
  const int tnb = n + dnb;
  // (a_lo - a_hi) * (b_hi - b_lo) is negative when exactly one difference is.
  BN_ULONG neg = abs_sub_part_words(t, a, a + n, tna, n - tna, t + n2);
  neg ^= abs_sub_part_words(t + n, b + n, b, tnb, tnb - n, t + n2);

  BN_ULONG* deeper = t + 2 * n2;
  bn_mul_recursive(t + n2, t, t + n, n, 0, 0, deeper);
  bn_mul_recursive(r, a, b, n, 0, 0, deeper);
  bn_mul_recursive(r + n2, a + n, b + n, n, dna, dnb, deeper);
  const BN_ULONG c = karatsuba_combine(r, n, n2, 2 * n2, t, neg);
  QIZ_LC_ASSERT(constant_time_declassify_int(c == 0));
}

void bn_mul_part_recursive(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, int n, int tna,
                           int tnb, BN_ULONG* t) {
  QIZ_LC_ASSERT(n != 0 && (n & (n - 1)) == 0);
  QIZ_LC_ASSERT(0 <= tna && tna < n);
  QIZ_LC_ASSERT(0 <= tnb && tnb < n);
  QIZ_LC_ASSERT(-1 <= tna - tnb && tna - tnb <= 1);
  const int n2 = 2 * n;
  BN_ULONG neg = abs_sub_part_words(t, a, a + n, tna, n - tna, t + n2);
  neg ^= abs_sub_part_words(t + n, b + n, b, tnb, tnb - n, t + n2);

  BN_ULONG* deeper = t + 2 * n2;
  BN_ULONG* high = r + n2;
  if (n == 8) {
    bn_mul_comba8(t + n2, t, t + n);
    bn_mul_comba8(r, a, b);
    bn_mul_normal(high, a + n, tna, b + n, tnb);
    zero_words(high + tna + tnb, n2 - tna - tnb);
  } else {
    bn_mul_recursive(t + n2, t, t + n, n, 0, 0, deeper);
    bn_mul_recursive(r, a, b, n, 0, 0, deeper);
    zero_words(high, n2);
    if (tna < BN_MUL_RECURSIVE_SIZE_NORMAL && tnb < BN_MUL_RECURSIVE_SIZE_NORMAL) {
      bn_mul_normal(high, a + n, tna, b + n, tnb);
    } else {
      for (int i = n / 2;; i /= 2) {
        if (i < tna || i < tnb) {
          bn_mul_part_recursive(high, a + n, b + n, i, tna - i, tnb - i, deeper);
          break;
        }
        if (i == tna || i == tnb) {
          bn_mul_recursive(high, a + n, b + n, i, tna - i, tnb - i, deeper);
          break;
        }
      }
    }
  }
  const BN_ULONG c = karatsuba_combine(r, n, n2, 2 * n2, t, neg);
  QIZ_LC_ASSERT(constant_time_declassify_int(c == 0));
}

void bn_sqr_recursive(BN_ULONG* r, const BN_ULONG* a, int n2, BN_ULONG* t) {
  QIZ_LC_ASSERT(n2 != 0 && (n2 & (n2 - 1)) == 0);
  if (fixed_size_sqr(r, a, n2, t)) {
    return;
  }
  if (n2 < BN_MUL_RECURSIVE_SIZE_NORMAL) {
    bn_sqr_normal(r, a, n2, t);
    return;
  }
  const int n = n2 / 2;
  // The middle term is lo + hi - (a_lo - a_hi)^2, whatever the sign.
  abs_sub_part_words(t, a, a + n, n, 0, t + n);
  BN_ULONG* deeper = t + 2 * n2;
  bn_sqr_recursive(t + n2, t, n, deeper);
  bn_sqr_recursive(r, a, n, deeper);
  bn_sqr_recursive(r + n2, a + n, n, deeper);
  const BN_ULONG c = karatsuba_combine(r, n, n2, 2 * n2, t, ~BN_ULONG{0});
  QIZ_LC_ASSERT(constant_time_declassify_int(c == 0));
}

}  // namespace qiz::lc::bn
