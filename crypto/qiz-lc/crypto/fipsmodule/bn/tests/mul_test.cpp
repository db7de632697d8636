// The product dispatch: which routine each width takes, and the edge cases
// and size checks of the multiplication routines.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

Words random_words(std::size_t n, std::mt19937_64& rng) {
  Words out(n);
  for (auto& w : out) {
    w = rng();
  }
  return out;
}

// The schoolbook product, which every other path must match.
Words schoolbook(const Words& a, const Words& b) {
  // Sized to the full na + nb words, so comparisons also cover leading zero words.
  Words r(a.size() + b.size());
  bn_mul_normal(r.data(), a.data(), static_cast<int>(a.size()), b.data(),
                static_cast<int>(b.size()));
  return r;
}

TEST(QizLcBnMul, EachWidthTakesItsRoutineAndMatchesSchoolbook) {
  struct Case {
    std::size_t na;
    std::size_t nb;
    MulPath path;
    // The split size recorded with the path: 16 or 32 words for the recursive cases, 0 where the
    // table expects no split.
    int j;
  };
  // 16 by 17 and 16 by 18 mark a boundary: widths one word apart still use the partly recursive
  // routine, two apart fall back to the plain one.
  const Case cases[] = {{8, 8, MulPath::kComba, 0},
                        {16, 17, MulPath::kPartRecursive, 16},
                        {16, 18, MulPath::kNormal, 0},
                        {32, 32, MulPath::kRecursive, 32}};
  CtxPtr ctx(BN_CTX_new());
  BnPtr r(BN_new());
  using Product = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.na << " x " << c.nb);
    // The seed comes from the widths (16 by 17 gives 1617), so a case keeps its operands when rows
    // are added or moved.
    std::mt19937_64 rng(c.na * 100 + c.nb);
    const Words a = random_words(c.na, rng), b = random_words(c.nb, rng);
    // Both entry points must choose the same routine and produce the same words.
    for (const Product product : {Product{BN_mul}, Product{bn_mul_consttime}}) {
      ASSERT_TRUE(product(r.get(), make_bn(a).get(), make_bn(b).get(), ctx.get()));
      EXPECT_EQ(words_of(r.get()), schoolbook(a, b));
      // The schoolbook product ran between the dispatch and this read, so bn_mul_normal itself
      // must not change the recorded path.
      EXPECT_EQ(bn_last_mul_path().path, c.path);
      EXPECT_EQ(bn_last_mul_path().j, c.j);
    }
  }
}

TEST(QizLcBnMul, EachSquareWidthTakesItsRoutineAndMatchesSchoolbook) {
  struct Case {
    std::size_t n;
    MulPath path;
  };
  // 16 is a power of two, as bn_sqr_recursive requires. 12 and 24 are not and use the plain
  // square, which takes its working space from the stack at 12 words and from scratch at 24.
  const Case cases[] = {{4, MulPath::kSqrComba4},
                        {8, MulPath::kSqrComba8},
                        {12, MulPath::kSqrNormalOnStack},
                        {16, MulPath::kSqrRecursive},
                        {24, MulPath::kSqrNormalScratch}};
  CtxPtr ctx(BN_CTX_new());
  BnPtr r(BN_new());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " words");
    std::mt19937_64 rng(c.n);
    const Words a = random_words(c.n, rng);
    ASSERT_TRUE(bn_sqr_consttime(r.get(), make_bn(a).get(), ctx.get()));
    EXPECT_EQ(words_of(r.get()), schoolbook(a, a));
    EXPECT_EQ(bn_last_mul_path().path, c.path);
  }
}

TEST(QizLcBnMul, ZeroProductsAreNeverNegative) {
  CtxPtr ctx(BN_CTX_new());
  // Zero at width 0 and with leading zero words, each flagged either way.
  const Words zeros[] = {{}, {0, 0}};
  for (const Words& zero : zeros) {
    for (const bool zero_neg : {false, true}) {
      for (const bool other_neg : {false, true}) {
        // The result starts out as -7, so a sign left over from the old value would be noticed.
        BnPtr r = make_bn({7}, true);
        ASSERT_TRUE(BN_mul(r.get(), make_bn(zero, zero_neg).get(),
                           make_bn({5, 9}, other_neg).get(), ctx.get()));
        EXPECT_TRUE(BN_is_zero(r.get()));
        EXPECT_EQ(r->neg, 0) << zero.size() << " words " << zero_neg << other_neg;
      }
    }
  }
}

TEST(QizLcBnMul, MulWord) {
  struct Case {
    Words in;
    BN_ULONG w;
    Words want;
  };
  // In the last row (2^64 - 1) * 2 = 2^65 - 2, which is 2^64 - 2 in the low word plus a carry of
  // 1. Multiplying by zero leaves no words at all, not two zero words.
  const Case cases[] = {
      {{}, 5, {}},                                // no words stay no words
      {{3, 4}, 0, {}},                            // times zero is zero
      {{3, 4}, 2, {6, 8}},                        // no carry, same width
      {{~BN_ULONG{0}}, 2, {~BN_ULONG{0} - 1, 1}}  // the carry becomes a new top word
  };
  for (const Case& c : cases) {
    // Non-empty inputs are negative, so the sign check below sees it kept by a non-zero product
    // and cleared by a zero one.
    BnPtr a = make_bn(c.in, !c.in.empty());
    ASSERT_TRUE(BN_mul_word(a.get(), c.w));
    EXPECT_EQ(words_of(a.get()), c.want);
    EXPECT_EQ(BN_is_negative(a.get()), c.want.empty() ? 0 : 1);
  }
}

// gtest's regular expressions need the quoted check texts escaped.
std::string literal(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    // Escapes just the characters listed here; a check text with another special character, such
    // as ?, needs it added.
    if (std::string("()+*&|.[]").find(ch) != std::string::npos) {
      out += '\\';
    }
    out += ch;
  }
  return out;
}

TEST(QizLcBnMulDeathTest, WrongSizesAbort) {
  // The arrays are larger than the sizes passed below, so the size rules are what stop the calls.
  BN_ULONG r[128] = {}, a[64] = {}, b[64] = {}, t[256] = {};
  // 12 & 11 is 8, so 12 is not a power of two. The next two calls use a valid 16 but put one
  // length difference below its lower bound and the other above zero.
  EXPECT_DEATH(bn_mul_recursive(r, a, b, 12, 0, 0, t),
               literal("n2 != 0 && (n2 & (n2 - 1)) == 0"));
  EXPECT_DEATH(bn_mul_recursive(r, a, b, 16, -9, 0, t),
               literal("-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dna && dna <= 0"));
  EXPECT_DEATH(bn_mul_recursive(r, a, b, 16, 0, 1, t),
               literal("-BN_MUL_RECURSIVE_SIZE_NORMAL / 2 <= dnb && dnb <= 0"));
  // The tail lengths must lie in [0, n) and differ by at most one: 16 equals n, -1 is negative,
  // and 3 and 1 are two apart.
  EXPECT_DEATH(bn_mul_part_recursive(r, a, b, 16, 16, 15, t), literal("0 <= tna && tna < n"));
  EXPECT_DEATH(bn_mul_part_recursive(r, a, b, 16, 0, -1, t), literal("0 <= tnb && tnb < n"));
  EXPECT_DEATH(bn_mul_part_recursive(r, a, b, 16, 3, 1, t),
               literal("-1 <= tna - tnb && tna - tnb <= 1"));
  EXPECT_DEATH(bn_sqr_recursive(r, a, 24, t), literal("n2 != 0 && (n2 & (n2 - 1)) == 0"));
  EXPECT_DEATH(bn_mul_small(r, 15, a, 8, b, 8), literal("num_r == num_a + num_b"));
  // 20 is twice 10, so the first half of the condition holds and the abort comes from the
  // kMaxWords limit.
  EXPECT_DEATH(bn_sqr_small(r, 20, a, 10), literal("num_r == 2 * num_a && num_a <= kMaxWords"));
}

}  // namespace
