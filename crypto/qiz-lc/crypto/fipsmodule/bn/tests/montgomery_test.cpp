// The Montgomery word constant, contexts and the reduction.
#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

// Lets unique_ptr release contexts through BN_MONT_CTX_free, so a fatal ASSERT that returns early
// from a test still frees them.
struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using MontPtr = std::unique_ptr<BN_MONT_CTX, MontFree>;

// Packs a reason with the BN library code, the form the tests compare take_error() with. The
// generic ERR_R_ reasons in ReductionRefusesMisuse go through here as well, so they too are
// expected under the BN library.
std::uint32_t bn_error(int reason) {
  return static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_BN, reason));
}

// A value below m, from width random words.
BnPtr random_below(std::mt19937_64& rng, const BIGNUM* m, std::size_t width, BN_CTX* ctx) {
  // Drawing width words and then reducing in place gives a value in [0, m). The stored width of
  // the result is not promised, so callers that need exactly width words resize or copy it
  // themselves.
  Words words(width);
  for (BN_ULONG& w : words) {
    w = rng();
  }
  BnPtr value = make_bn(words);
  EXPECT_TRUE(BN_mod(value.get(), value.get(), m, ctx));
  return value;
}

TEST(QizLcBnMont, WordConstantNegatesTheInverse) {
  // Hand-picked edges come first: the constant for 1 is all ones, for 3 it is 0x5555555555555555
  // (three times that is 2^64 - 1), and for the all-ones word, which is -1, it is 1.
  std::vector<BN_ULONG> odd_words = {1, 3, (BN_ULONG{1} << 63) + 1, ~BN_ULONG{0}};
  std::mt19937_64 rng(81);
  while (odd_words.size() < 10000) {
    // Setting the low bit matters because only odd numbers have an inverse modulo 2^64;
    // bn_neg_inv_mod_r_u64 aborts on an even argument.
    odd_words.push_back(rng() | 1);
  }
  for (const BN_ULONG n : odd_words) {
    // The unsigned product wraps modulo 2^64, so n times its negated inverse must come out as -1,
    // the all-ones word.
    EXPECT_EQ(n * bn_neg_inv_mod_r_u64(n), ~BN_ULONG{0}) << n;
  }
  // Only the low word of a longer modulus matters.
  const BnPtr modulus = make_bn({odd_words.back(), 12345});
  EXPECT_EQ(bn_mont_n0(modulus.get()), bn_neg_inv_mod_r_u64(odd_words.back()));
}

TEST(QizLcBnMont, UnfitModuliAreRefused) {
  ERR_clear_error();
  // One word more than the limit. The low 1 keeps the number odd and the high 1 makes the extra
  // word count, so length is the one reason left to refuse it.
  Words too_long(BN_MONTGOMERY_MAX_WORDS + 1, 0);
  too_long.front() = 1;
  too_long.back() = 1;
  struct Case {
    const char* name;
    BnPtr modulus;
    int reason;
  };
  // Words are listed least significant first, so {4, 1} is 2^64 + 4: even, although its top word
  // is odd. Each modulus breaks one rule, which ties the reported reason to that rule.
  const Case cases[] = {
      {"zero", make_bn({0}), BN_R_DIV_BY_ZERO},
      {"even", make_bn({4, 1}), BN_R_CALLED_WITH_EVEN_MODULUS},
      {"negative", make_bn({3}, true), BN_R_NEGATIVE_NUMBER},
      {"1025 words", make_bn(too_long), BN_R_BIGNUM_TOO_LONG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BN_MONT_CTX_new_for_modulus(c.modulus.get(), nullptr), nullptr) << c.name;
    EXPECT_EQ(take_error(), bn_error(c.reason)) << c.name;
  }
  // 1024 words with zero words above them are accepted.
  too_long.back() = 0;
  const MontPtr longest(BN_MONT_CTX_new_for_modulus(make_bn(too_long).get(), nullptr));
  ASSERT_NE(longest, nullptr);
  EXPECT_EQ(longest->N.width, 1);
}

// Checks the reduction without a second Montgomery implementation: the result is multiplied by R
// with a shift, reduced by ordinary division and compared with the input modulo N. Moduli with the
// top bit set and clear are both used, since they differ in how much room N leaves below R.
TEST(QizLcBnMont, ReductionRemovesTheMontgomeryFactor) {
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(105);
  for (const std::size_t width : {1, 2, 3, 7, 8, 9, 16, 33, 70}) {
    for (const bool top_bit : {false, true}) {
      SCOPED_TRACE(testing::Message() << width << " words, top bit " << top_bit);
      Words words(width);
      for (BN_ULONG& w : words) {
        w = rng();
      }
      words.front() |= 1;
      // Either forces bit 63 on, or shifts it out and sets bit 0 so the top word cannot become
      // zero. At width 1 this is also the lowest word, and the same bit 0 restores the oddness
      // that the shift may have dropped.
      words.back() = top_bit ? words.back() | (BN_ULONG{1} << 63) : (words.back() >> 1) | 1;
      const BnPtr n = make_bn(words);
      const MontPtr mont(BN_MONT_CTX_new_for_modulus(n.get(), ctx.get()));
      ASSERT_NE(mont, nullptr);
      // RR is kept at the full width of N even when its upper words happen to be zero.
      EXPECT_EQ(static_cast<std::size_t>(mont->RR.width), width);

      // a R^(-1) R = a mod N, and RR brought back is R mod N.
      const int r_bits = static_cast<int>(BN_BITS2 * width);
      const BnPtr r_mod_n(BN_new()), reduced(BN_new()), back(BN_new()), expected(BN_new());
      // Setting one bit in a fresh zero yields R itself; the next line reduces it to R mod N.
      ASSERT_TRUE(BN_set_bit(r_mod_n.get(), r_bits));
      ASSERT_TRUE(BN_mod(r_mod_n.get(), r_mod_n.get(), n.get(), ctx.get()));
      const BnPtr n_minus_1(BN_dup(n.get()));
      ASSERT_TRUE(BN_sub(n_minus_1.get(), n_minus_1.get(), BN_value_one()));
      const BnPtr x = random_below(rng, n.get(), width, ctx.get());
      const BnPtr y = random_below(rng, n.get(), width, ctx.get());
      const BnPtr xy(BN_new()), largest(BN_new());
      ASSERT_TRUE(BN_mul(xy.get(), x.get(), y.get(), ctx.get()));
      ASSERT_TRUE(BN_sqr(largest.get(), n_minus_1.get(), ctx.get()));
      // The inputs are a typical double-width product, the largest product of two reduced values,
      // (N - 1)^2, which strains the final subtraction, a value no wider than N, and 1, whose
      // result is R^(-1) mod N.
      const BIGNUM* const inputs[] = {xy.get(), largest.get(), x.get(), BN_value_one()};
      for (const BIGNUM* a : inputs) {
        ASSERT_TRUE(BN_from_montgomery(reduced.get(), a, mont.get(), ctx.get()));
        // The result must have the modulus's word count whatever its value, and must be fully
        // reduced: a result in [N, 2N) would pass the congruence check below but not the
        // comparison with N.
        EXPECT_EQ(static_cast<std::size_t>(reduced->width), width);
        EXPECT_LT(BN_cmp(reduced.get(), n.get()), 0);
        ASSERT_TRUE(BN_lshift(back.get(), reduced.get(), r_bits));
        ASSERT_TRUE(BN_mod(back.get(), back.get(), n.get(), ctx.get()));
        ASSERT_TRUE(BN_mod(expected.get(), a, n.get(), ctx.get()));
        EXPECT_EQ(BN_cmp(back.get(), expected.get()), 0);
      }
      ASSERT_TRUE(BN_from_montgomery(reduced.get(), &mont->RR, mont.get(), ctx.get()));
      EXPECT_EQ(BN_cmp(reduced.get(), r_mod_n.get()), 0);
      // The Montgomery form of 1 is 1 * R mod N, so the value computed by division above serves as
      // the expected result here too.
      ASSERT_TRUE(bn_one_to_montgomery(reduced.get(), mont.get(), ctx.get()));
      EXPECT_EQ(BN_cmp(reduced.get(), r_mod_n.get()), 0);
      EXPECT_EQ(static_cast<std::size_t>(reduced->width), width);

      const MontPtr copy(BN_MONT_CTX_new());
      ASSERT_NE(BN_MONT_CTX_copy(copy.get(), mont.get()), nullptr);
      // Checks that RR, N and the word constant all arrive in the copy, as reductions through it
      // depend on the three agreeing.
      EXPECT_EQ(BN_cmp(&copy->RR, &mont->RR), 0);
      EXPECT_EQ(BN_cmp(&copy->N, &mont->N), 0);
      EXPECT_EQ(copy->n0[0], mont->n0[0]);
    }
  }
}

// An odd modulus of exactly width words, its top bit set or clear.
BnPtr random_modulus(std::mt19937_64& rng, std::size_t width, bool top_bit) {
  // The low bit makes the modulus odd and the top word is kept non-zero, so the width is exact.
  // With top_bit false, bit 63 is clear after the shift, and the final | 1 keeps a single-word
  // modulus odd.
  Words words(width);
  for (BN_ULONG& w : words) {
    w = rng();
  }
  words.front() |= 1;
  words.back() = top_bit ? words.back() | (BN_ULONG{1} << 63) : (words.back() >> 1) | 1;
  return make_bn(words);
}

// Builds two contexts for each modulus, one by each constructor, and requires identical RR words
// and word constants. Comparing stored words instead of values also catches a difference in width.
TEST(QizLcBnMont, ConstantTimeRRMatchesDivision) {
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(2105);
  std::vector<BnPtr> moduli;
  moduli.push_back(make_bn({1}));
  for (std::size_t width = 1; width <= 70; ++width) {
    // Even widths get a set top bit and odd widths a clear one, so both kinds of modulus occur
    // across the range without doubling the number of contexts.
    moduli.push_back(random_modulus(rng, width, width % 2 == 0));
  }
  for (const BnPtr& n : moduli) {
    SCOPED_TRACE(testing::Message() << n->width << " words");
    const MontPtr by_division(BN_MONT_CTX_new_for_modulus(n.get(), ctx.get()));
    const MontPtr consttime(BN_MONT_CTX_new_consttime(n.get(), ctx.get()));
    ASSERT_NE(by_division, nullptr);
    ASSERT_NE(consttime, nullptr);
    EXPECT_EQ(words_of(&consttime->RR), words_of(&by_division->RR));
    EXPECT_EQ(consttime->n0[0], by_division->n0[0]);
  }
  // Modulus 1 is the degenerate case: everything is 0 modulo 1, so RR must be a single zero word,
  // not an empty number. The null BN_CTX also exercises the call without a caller's scratch
  // context.
  const MontPtr one(BN_MONT_CTX_new_consttime(make_bn({1}).get(), nullptr));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(words_of(&one->RR), Words{0});
}

TEST(QizLcBnMont, OneInMontgomeryFormIsOneConverted) {
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(1105);
  for (const std::size_t width : {1, 2, 5, 8, 16}) {
    for (const bool top_bit : {false, true}) {
      SCOPED_TRACE(testing::Message() << width << " words, top bit " << top_bit);
      // The modulus is a temporary destroyed at the end of this statement, while the context is
      // used afterwards, so the context must hold its own copy of N.
      const MontPtr mont(
          BN_MONT_CTX_new_for_modulus(random_modulus(rng, width, top_bit).get(), ctx.get()));
      ASSERT_NE(mont, nullptr);
      const BnPtr direct(BN_new()), converted(BN_new());
      ASSERT_TRUE(bn_one_to_montgomery(direct.get(), mont.get(), ctx.get()));
      ASSERT_TRUE(BN_to_montgomery(converted.get(), BN_value_one(), mont.get(), ctx.get()));
      // The shortcut and the general conversion of 1 must agree word for word, leading zero words
      // included.
      EXPECT_EQ(words_of(direct.get()), words_of(converted.get()));
    }
  }
}

// Pins which routine a product takes for a given width, operand shape and capability word, and
// checks that the result stays the same on each path. A change to the dispatch rules has to be
// matched in the table below.
TEST(QizLcBnMont, ProductDispatchFollowsCapabilitiesAndWidths) {
  using kelvo::crypto::testing::ScopedArmcap;
  namespace cpucap = qiz::lc::cpucap;
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(3105);
  // same passes one BIGNUM as both operands, the case the square routines need; narrow_operand
  // makes the second operand a word shorter than the modulus.
  struct Case {
    std::size_t width;
    bool same;
    bool narrow_operand;
    // Without NEON, with NEON, and with NEON on a wide-multiplier core.
    MontPath paths[3];
  };
  constexpr MontPath kKernel = MontPath::kKernel, kSquare8 = MontPath::kSquare8,
                     kFourWay = MontPath::kFourWay, kWordByWord = MontPath::kWordByWord,
                     kPortable = MontPath::kPortable;
  // Read across a row for the effect of capabilities: at 8, 16 and 32 words the kernel is chosen
  // with NEON alone, but not on the wide-multiplier core. A 12-word square stays 4-way because 12
  // is not a multiple of 8, and an operand narrower than the modulus goes to the portable path.
  const Case cases[] = {
      {1, false, false, {kPortable, kPortable, kPortable}},
      {6, false, false, {kWordByWord, kWordByWord, kWordByWord}},
      {6, true, false, {kWordByWord, kWordByWord, kWordByWord}},
      {8, true, false, {kSquare8, kKernel, kSquare8}},
      {8, false, false, {kFourWay, kKernel, kFourWay}},
      {8, false, true, {kPortable, kPortable, kPortable}},
      {12, true, false, {kFourWay, kFourWay, kFourWay}},
      {16, false, false, {kFourWay, kKernel, kFourWay}},
      {16, true, false, {kSquare8, kKernel, kSquare8}},
      {32, false, false, {kFourWay, kKernel, kFourWay}},
      {32, true, false, {kSquare8, kKernel, kSquare8}},
  };
  // The order must match the columns of paths, since both are indexed by i.
  const std::uint32_t words[] = {0, cpucap::kAdvancedSimd,
                                 cpucap::kAdvancedSimd | cpucap::kNeoverseV1};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " words, same " << c.same << ", narrow "
                                    << c.narrow_operand);
    const BnPtr n = random_modulus(rng, c.width, true);
    const MontPtr mont(BN_MONT_CTX_new_for_modulus(n.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    const BnPtr a = random_below(rng, n.get(), c.width, ctx.get());
    BnPtr b = random_below(rng, n.get(), c.width, ctx.get());
    // Fixes the width at the modulus's width. A reduced value stored in fewer words would be
    // treated as a narrow operand and miss the expected path.
    ASSERT_TRUE(bn_resize_words(a.get(), c.width));
    if (c.narrow_operand) {
      // Dropping one word leaves an 8-word operand with at most 7 significant words, which is what
      // sends the row to the portable path.
      ASSERT_TRUE(BN_rshift(b.get(), b.get(), BN_BITS2));
    } else {
      ASSERT_TRUE(bn_resize_words(b.get(), c.width));
    }
    // The square rows reuse the pointer itself, not an equal copy, so that the dispatch can
    // recognise a square.
    const BIGNUM* second = c.same ? a.get() : b.get();

    // The oracle: the plain product brought out of Montgomery form.
    const BnPtr product(BN_new()), expected(BN_new());
    ASSERT_TRUE(BN_mul(product.get(), a.get(), second, ctx.get()));
    ASSERT_TRUE(BN_from_montgomery(expected.get(), product.get(), mont.get(), ctx.get()));
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(testing::Message() << "capabilities " << words[i]);
      // Declared inside the loop so that each capability word applies to just one pass. The
      // expected value was computed before this, outside the overrides.
      const ScopedArmcap caps(words[i]);
      const BnPtr r(BN_new());
      ASSERT_TRUE(BN_mod_mul_montgomery(r.get(), a.get(), second, mont.get(), ctx.get()));
      // Read before another Montgomery product runs, because the query reports the latest path.
      EXPECT_EQ(bn_last_mont_path(), c.paths[i]);
      EXPECT_EQ(words_of(r.get()), words_of(expected.get()));
      EXPECT_EQ(r->neg, 0);
    }
  }
}

// Every shape of the word-level product and the fixed-size kernel, portable
// and (on AArch64) in assembly or on the vector unit, against the plain
// product brought out of Montgomery form.
TEST(QizLcBnMont, ProductShapesMatchThePlainProduct) {
  using Shape = void (*)(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, const BN_ULONG*,
                         const BN_ULONG*, std::size_t);
  struct NamedShape {
    const char* name;
    std::size_t multiple;  // of the width it needs
    // Such a shape drops its second operand, so running it with two different arrays would compare
    // a square with an unrelated product.
    bool square_only;
    Shape shape;
  };
  // Captureless lambdas convert to plain function pointers and fit differing signatures to one
  // type: the squares ignore b, and the kernel receives the first word of n0 by value where the
  // others take the pointer.
  const NamedShape shapes[] = {
    {"word by word", 1, false, bn_mul_mont_word_by_word},
    {"4-way", 4, false, bn_mul_mont_four_way},
    {"square 8n", 8, true,
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG*, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_sqr_mont_8n(r, a, np, n0, num); }},
    {"kernel", 8, false,
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_mul_mont_karatsuba(r, a, b, np, n0[0], num); }},
#if defined(__aarch64__)
    {"word by word, assembly", 1, false, bn_mul_mont_word_by_word_armv8},
    {"4-way, assembly", 4, false, bn_mul_mont_four_way_armv8},
    {"square 8n, assembly", 8, true,
     [](BN_ULONG* r, const BN_ULONG* a, const BN_ULONG*, const BN_ULONG* np, const BN_ULONG* n0,
        std::size_t num) { bn_sqr_mont_8n_armv8(r, a, np, n0, num); }},
#endif
  };
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(4105);
  for (const std::size_t width : {1, 2, 3, 4, 5, 8, 12, 16, 24, 32, 64}) {
    const BnPtr n = random_modulus(rng, width, true);
    const MontPtr mont(BN_MONT_CTX_new_for_modulus(n.get(), ctx.get()));
    ASSERT_NE(mont, nullptr);
    const BnPtr a = random_below(rng, n.get(), width, ctx.get());
    const BnPtr b = random_below(rng, n.get(), width, ctx.get());
    const BnPtr n_minus_1(BN_dup(n.get()));
    ASSERT_TRUE(BN_sub(n_minus_1.get(), n_minus_1.get(), BN_value_one()));
    struct Operands {
      const char* name;
      const BIGNUM* a;
      const BIGNUM* b;
    };
    const BnPtr zero = make_bn({0});
    // n - 1 squared is the largest product of reduced operands, and zero checks that the result is
    // reduced to 0 and not left equal to N. The "n - 1" row also repeats its pointer, so it
    // reaches the square-only shapes.
    const Operands cases[] = {{"distinct", a.get(), b.get()},
                              {"one array", a.get(), a.get()},
                              {"n - 1", n_minus_1.get(), n_minus_1.get()},
                              {"zero", zero.get(), b.get()}};
    for (const Operands& c : cases) {
      const BnPtr product(BN_new()), expected(BN_new());
      ASSERT_TRUE(BN_mul(product.get(), c.a, c.b, ctx.get()));
      ASSERT_TRUE(BN_from_montgomery(expected.get(), product.get(), mont.get(), ctx.get()));
      // The raw routines take a single length for both operands, so each value is padded with zero
      // words to the modulus's width. Zero, made from one word, needs this at the larger widths.
      Words x(width), y(width);
      ASSERT_TRUE(bn_copy_words(x.data(), width, c.a));
      ASSERT_TRUE(bn_copy_words(y.data(), width, c.b));
      const bool one_array = c.a == c.b;
      for (const NamedShape& shape : shapes) {
        // At width 12, for example, the word-by-word and 4-way shapes run, while those needing a
        // multiple of 8 are skipped.
        if (width % shape.multiple != 0 || (shape.square_only && !one_array)) {
          continue;
        }
        // The kernel's base products follow the capability word.
        for (const std::uint32_t caps : {0u, qiz::lc::cpucap::kAdvancedSimd}) {
          const kelvo::crypto::testing::ScopedArmcap scoped(caps);
          SCOPED_TRACE(testing::Message() << width << " words, " << c.name << ", " << shape.name
                                          << ", capabilities " << caps);
          // Written over the first operand.
          Words r = x;
          // The output array is also the first operand, so a routine that stores result words
          // before it has finished reading a would fail. For a square all three pointers are
          // equal, which checks full aliasing.
          shape.shape(r.data(), r.data(), one_array ? r.data() : y.data(), n->d, mont->n0, width);
          EXPECT_EQ(r, words_of(expected.get()));
        }
      }
    }
  }
}

TEST(QizLcBnMont, ProductRefusesNegativeOperands) {
  ERR_clear_error();
  const MontPtr mont(BN_MONT_CTX_new_for_modulus(make_bn({7, 1}).get(), nullptr));
  ASSERT_NE(mont, nullptr);
  const CtxPtr ctx(BN_CTX_new());
  const BnPtr r(BN_new());
  // Both operands have two stored words, as the modulus does, so the sign is the one thing that
  // can cause the refusal. Each position is tried in turn because the check has to cover both.
  const BnPtr positive = make_bn({3, 0}), negative = make_bn({3, 0}, true);
  EXPECT_FALSE(BN_mod_mul_montgomery(r.get(), negative.get(), positive.get(), mont.get(), ctx.get()));
  EXPECT_EQ(take_error(), bn_error(BN_R_NEGATIVE_NUMBER));
  EXPECT_FALSE(BN_mod_mul_montgomery(r.get(), positive.get(), negative.get(), mont.get(), ctx.get()));
  EXPECT_EQ(take_error(), bn_error(BN_R_NEGATIVE_NUMBER));
}

TEST(QizLcBnMont, ReductionRefusesMisuse) {
  ERR_clear_error();
  const MontPtr mont(BN_MONT_CTX_new_for_modulus(make_bn({7}).get(), nullptr));
  ASSERT_NE(mont, nullptr);
  // The modulus 7 takes one word, so the reduction expects a one-word result and a two-word input.
  // The arrays are larger than that so each wrong size still describes real storage.
  BN_ULONG r[2] = {};
  BN_ULONG a[3] = {5, 0, 0};
  BnPtr out(BN_new());
  struct Case {
    const char* name;
    // The calls run later, in the loop, and capture by reference, so r, a, out and mont must
    // outlive the table.
    std::function<int()> call;
    int reason;
  };
  // The first two cases each get one length wrong. In the last, {5, 0, 1} is 2^128 + 5, above N *
  // R = 7 * 2^64, which fits in two words.
  const Case cases[] = {
      {"result size", [&] { return bn_from_montgomery_in_place(r, 2, a, 2, mont.get()); },
       ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED},
      {"input size", [&] { return bn_from_montgomery_in_place(r, 1, a, 3, mont.get()); },
       ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED},
      {"negative", [&] { return BN_from_montgomery_word(out.get(), make_bn({5}, true).get(),
                                                        mont.get()); },
       BN_R_NEGATIVE_NUMBER},
      {"wider than N R", [&] { return BN_from_montgomery_word(out.get(), make_bn({5, 0, 1}).get(),
                                                              mont.get()); },
       BN_R_BIGNUM_TOO_LONG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(take_error(), bn_error(c.reason)) << c.name;
  }
}

TEST(QizLcBnMont, BelowRMeansNonNegativeWithinTheModulusWidth) {
  const MontPtr mont(BN_MONT_CTX_new_for_modulus(make_bn({7}).get(), nullptr));
  ASSERT_NE(mont, nullptr);
  // With a one-word modulus R is 2^64. The largest value below it passes although it is stored in
  // two words, since a zero upper word does not count.
  EXPECT_TRUE(bn_less_than_montgomery_R(make_bn({~BN_ULONG{0}, 0}).get(), mont.get()));
  // Exactly R, the first value that must be rejected.
  EXPECT_FALSE(bn_less_than_montgomery_R(make_bn({0, 1}).get(), mont.get()));
  // The magnitude 5 is below R, but a negative number must not qualify.
  EXPECT_FALSE(bn_less_than_montgomery_R(make_bn({5}, true).get(), mont.get()));
}

TEST(QizLcBnMont, RacingThreadsShareOneContext) {
  // A second context built by a losing thread would leak, which the leak
  // checker reports. Holding the lock until every thread is about to take it
  // lets several of them find no context yet.
  CRYPTO_MUTEX lock;
  CRYPTO_MUTEX_init(&lock);
  BN_MONT_CTX* shared = nullptr;
  const BnPtr modulus = make_bn({0xfffffffffffffc2f, ~BN_ULONG{0}, ~BN_ULONG{0}});
  std::atomic<int> arrived{0};
  // One slot per thread, sized before any thread starts, so the references stay valid and no two
  // threads write to the same int.
  std::vector<int> results(8, 0);
  std::vector<std::thread> threads;
  CRYPTO_MUTEX_lock_write(&lock);
  for (int& result : results) {
    threads.emplace_back([&] {
      arrived.fetch_add(1);
      result = BN_MONT_CTX_set_locked(&shared, &lock, modulus.get(), nullptr);
    });
  }
  // The count goes up just before a thread calls BN_MONT_CTX_set_locked, so at 8 the threads are
  // at or near the lock, though not necessarily waiting on it.
  while (arrived.load() < 8) {
    std::this_thread::yield();
  }
  CRYPTO_MUTEX_unlock_write(&lock);
  // Joining must come before the checks: it makes the threads' writes to results and shared
  // visible here without taking the lock.
  for (std::thread& t : threads) {
    t.join();
  }
  // Threads that find a context already in place must report success just like the one that stored
  // it.
  EXPECT_EQ(results, std::vector<int>(8, 1));
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(BN_cmp(&shared->N, modulus.get()), 0);
  // The caller owns the shared context and frees it once, after the last thread has finished.
  BN_MONT_CTX_free(shared);
  CRYPTO_MUTEX_cleanup(&lock);
}

// Called directly, the word-constant helpers abort on moduli that BN_MONT_CTX_new_for_modulus
// turns down with an error, so callers must check first. The messages are regular expressions,
// hence the escaped parentheses.
TEST(QizLcBnMontDeathTest, WordConstantOfAnUnfitModulusAborts) {
  struct Case {
    BnPtr modulus;
    const char* message;
  };
  const Case cases[] = {
      {make_bn({}), "!BN_is_zero\\(n\\)"},
      {make_bn({3}, true), "!BN_is_negative\\(n\\)"},
      {make_bn({4, 1}), "BN_is_odd\\(n\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(bn_mont_n0(c.modulus.get()), c.message);
  }
  EXPECT_DEATH(bn_neg_inv_mod_r_u64(2), "n % 2 == 1");
}

}  // namespace
