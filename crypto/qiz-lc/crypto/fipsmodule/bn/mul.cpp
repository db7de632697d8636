// Products and squares of numbers: the dispatch between the column-wise,
// schoolbook and Karatsuba routines, and the fixed-size entry points.
#include <algorithm>
#include <bit>
#include <cstdlib>

#include <qiz-lc/err.h>
#include <qiz-lc/mem.h>

#include "crypto/qiz-lc/crypto/assert.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"

namespace qiz::lc::bn {

namespace {

// Multiplies and squares numbers held as word arrays, choosing the routine from the operands' word
// widths, not from their values. The general and constant-time entry points share one core for
// products and one for squares. Each core takes scratch numbers from the caller's context, works
// in a temporary when the result aliases an operand, and leaves the result at full width. BN_mul
// and BN_sqr then trim that width, while the constant-time pair keeps it. The cores note the
// routine they ran in a per-thread record, which the fixed-size entry points leave alone.
thread_local MulPathTaken last_path;

void record(MulPath path, int j = 0) { last_path = MulPathTaken{path, j}; }

// Widens rr to total words and fills them with the product of a and b.
int mul_words_into(BIGNUM* rr, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  const int al = a->width;
  const int bl = b->width;
  const int top = al + bl;
  if (al == 8 && bl == 8) {
    if (!bn_wexpand(rr, 16)) {
      return 0;
    }
    bn_mul_comba8(rr->d, a->d, b->d);
    record(MulPath::kComba);
  } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL || bl < BN_MUL_RECURSIVE_SIZE_NORMAL ||
             std::abs(al - bl) > 1) {
    if (!bn_wexpand(rr, static_cast<std::size_t>(top))) {
      return 0;
    }
    bn_mul_normal(rr->d, a->d, al, b->d, bl);
    record(MulPath::kNormal);
  } else {
    // j is the largest power of two not above the wider operand. Widths 33 and 32 give j = 32 with
    // tails of 1 and 0; widths 32 and 31 give j = 32 with tails of 0 and -1.
    const int j = static_cast<int>(std::bit_floor(static_cast<unsigned>(std::max(al, bl))));
    // t belongs to the context frame that mul_impl opened, so it is released there, on the early
    // returns as well.
    BIGNUM* t = BN_CTX_get(ctx);
    if (t == nullptr) {
      return 0;
    }
    const auto wj = static_cast<std::size_t>(j);
    if (al > j || bl > j) {
      // The widths differ by at most one here, so when one exceeds j the other is at least j and
      // neither tail is negative.
      QIZ_LC_ASSERT(al >= j && bl >= j);
      if (!bn_wexpand(t, 8 * wj) || !bn_wexpand(rr, 4 * wj)) {
        return 0;
      }
      bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      record(MulPath::kPartRecursive, j);
    } else {
      // rr may get more room than the product's width: 32 by 31 words fill 63, but 64 are
      // reserved.
      if (!bn_wexpand(t, 4 * wj) || !bn_wexpand(rr, 2 * wj)) {
        return 0;
      }
      bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      record(MulPath::kRecursive, j);
    }
  }
  rr->width = top;
  return 1;
}

// The signed product at width al + bl; r may alias an operand.
int mul_impl(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  // This returns before anything is recorded, so the record keeps the previous operation's path.
  if (a->width == 0 || b->width == 0) {
    BN_zero(r);
    return 1;
  }
  BN_CTX_start(ctx);
  // With r aliased, writing the product straight into it would destroy operand words still to be
  // read.
  BIGNUM* rr = (r == a || r == b) ? BN_CTX_get(ctx) : r;
  const int neg = a->neg ^ b->neg;
  int ok = rr != nullptr && mul_words_into(rr, a, b, ctx);
  if (ok) {
    rr->neg = neg;
    ok = rr == r || BN_copy(r, rr) != nullptr;
  }
  BN_CTX_end(ctx);
  return ok;
}

// The square at width 2 al, with the same aliasing rules.
int sqr_impl(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) {
  const int al = a->width;
  if (al <= 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  BN_CTX_start(ctx);
  BIGNUM* rr = a == r ? BN_CTX_get(ctx) : r;
  BIGNUM* tmp = BN_CTX_get(ctx);
  const auto wal = static_cast<std::size_t>(al);
  int ok = rr != nullptr && tmp != nullptr && bn_wexpand(rr, 2 * wal);
  if (ok) {
    if (al == 4) {
      bn_sqr_comba4(rr->d, a->d);
      record(MulPath::kSqrComba4);
    } else if (al == 8) {
      bn_sqr_comba8(rr->d, a->d);
      record(MulPath::kSqrComba8);
    } else if (al < BN_MUL_RECURSIVE_SIZE_NORMAL) {
      // Squares of secret words: wiped before the frame goes.
      BN_ULONG t[2 * BN_MUL_RECURSIVE_SIZE_NORMAL];
      bn_sqr_normal(rr->d, a->d, al, t);
      OPENSSL_cleanse(t, sizeof(t));
      record(MulPath::kSqrNormalOnStack);
    } else if (std::has_single_bit(static_cast<unsigned>(al))) {
      ok = bn_wexpand(tmp, 4 * wal);
      if (ok) {
        bn_sqr_recursive(rr->d, a->d, al, tmp->d);
        record(MulPath::kSqrRecursive, al);
      }
    } else {
      ok = bn_wexpand(tmp, 2 * wal);
      if (ok) {
        bn_sqr_normal(rr->d, a->d, al, tmp->d);
        record(MulPath::kSqrNormalScratch);
      }
    }
  }
  if (ok) {
    rr->neg = 0;
    rr->width = 2 * al;
    ok = rr == r || BN_copy(r, rr) != nullptr;
  }
  BN_CTX_end(ctx);
  return ok;
}

}  // namespace

MulPathTaken bn_last_mul_path() { return last_path; }

void bn_mul_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a,
                  const BN_ULONG* b, std::size_t num_b) {
  QIZ_LC_ASSERT(num_r == num_a + num_b);
  if (num_a == 8 && num_b == 8) {
    bn_mul_comba8(r, a, b);
  } else {
    bn_mul_normal(r, a, static_cast<int>(num_a), b, static_cast<int>(num_b));
  }
}

void bn_sqr_small(BN_ULONG* r, std::size_t num_r, const BN_ULONG* a, std::size_t num_a) {
  constexpr std::size_t kMaxWords = 9;
  QIZ_LC_ASSERT(num_r == 2 * num_a && num_a <= kMaxWords);
  if (num_a == 4) {
    bn_sqr_comba4(r, a);
  } else if (num_a == 8) {
    bn_sqr_comba8(r, a);
  } else {
    BN_ULONG t[2 * kMaxWords];
    bn_sqr_normal(r, a, static_cast<int>(num_a), t);
    OPENSSL_cleanse(t, sizeof(t));
  }
}

int bn_mul_consttime(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  if (a->neg || b->neg) {
    OPENSSL_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // The width stays al + bl even when top words are zero, so it tells nothing about the values.
  return mul_impl(r, a, b, ctx);
}

// No sign check is needed, as the square of a negative number is not negative.
int bn_sqr_consttime(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) { return sqr_impl(r, a, ctx); }

}  // namespace qiz::lc::bn

int BN_mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, BN_CTX* ctx) {
  if (!qiz::lc::bn::mul_impl(r, a, b, ctx)) {
    return 0;
  }
  qiz::lc::bn::bn_set_minimal_width(r);
  return 1;
}

int BN_sqr(BIGNUM* r, const BIGNUM* a, BN_CTX* ctx) {
  if (!qiz::lc::bn::sqr_impl(r, a, ctx)) {
    return 0;
  }
  qiz::lc::bn::bn_set_minimal_width(r);
  return 1;
}

int BN_mul_word(BIGNUM* a, BN_ULONG w) {
  if (a->width == 0) {
    return 1;
  }
  if (w == 0) {
    BN_zero(a);
    return 1;
  }
  const auto width = static_cast<std::size_t>(a->width);
  const BN_ULONG carry = qiz::lc::bn::bn_mul_words(a->d, a->d, width, w);
  // A carry adds one word: 2^63 times 2 leaves 0 in the low word and carries 1, so width goes from
  // 1 to 2.
  if (carry != 0) {
    if (!qiz::lc::bn::bn_wexpand(a, width + 1)) {
      return 0;
    }
    a->d[width] = carry;
    a->width++;
  }
  return 1;
}
