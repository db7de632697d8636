#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/constant_time.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

constexpr BN_ULONG kAllOnes = ~BN_ULONG{0};

TEST(QizLcBnArith, ConstantTimeWordHelpers) {
  using namespace qiz::lc;
  struct Case {
    crypto_word_t a;
    crypto_word_t b;
    crypto_word_t eq;
    crypto_word_t lt;
  };
  const Case cases[] = {
      {0, 0, kAllOnes, 0},         {0, 1, 0, kAllOnes},
      {1, 0, 0, 0},                {kAllOnes, kAllOnes, kAllOnes, 0},
      {kAllOnes - 1, kAllOnes, 0, kAllOnes}, {BN_ULONG{1} << 63, 1, 0, 0},
      {1, BN_ULONG{1} << 63, 0, kAllOnes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
    EXPECT_EQ(constant_time_eq_w(c.a, c.b), c.eq);
    EXPECT_EQ(constant_time_lt_w(c.a, c.b), c.lt);
    EXPECT_EQ(constant_time_is_zero_w(c.a), c.a == 0 ? kAllOnes : 0);
    EXPECT_EQ(constant_time_select_w(c.eq, 7, 9), c.eq ? 7u : 9u);
  }
  EXPECT_EQ(constant_time_mask_w(1), kAllOnes);
  EXPECT_EQ(constant_time_mask_w(0), 0u);
  EXPECT_EQ(constant_time_select_int(kAllOnes, -1, 1), -1);

  std::uint64_t carry = 0;
  EXPECT_EQ(CRYPTO_addc_u64(kAllOnes, 0, 1, &carry), 0u);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(CRYPTO_addc_u64(kAllOnes, kAllOnes, 1, &carry), kAllOnes);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(CRYPTO_subc_u64(0, 0, 1, &carry), kAllOnes);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(CRYPTO_subc_u64(5, 3, 1, &carry), 1u);
  EXPECT_EQ(carry, 0u);
}

// The loop in use (assembly on AArch64) against the portable twin, with r
// separate and aliasing either operand.
TEST(QizLcBnArith, WordLoopsMatchThePortableTwin) {
  std::mt19937_64 rng(79);
  using Loop = BN_ULONG (*)(BN_ULONG*, const BN_ULONG*, const BN_ULONG*, std::size_t);
  struct Pair {
    const char* name;
    Loop used;
    Loop portable;
  };
  const Pair pairs[] = {{"add", bn_add_words, bn_add_words_nohw},
                        {"sub", bn_sub_words, bn_sub_words_nohw}};
  for (const Pair& pair : pairs) {
    for (std::size_t n = 0; n <= 40; ++n) {
      for (int trial = 0; trial < 4; ++trial) {
        Words a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
          // Runs of all-ones and zero words exercise long carry chains.
          a[i] = trial == 0 ? kAllOnes : rng();
          b[i] = trial == 0 ? (i == 0) : trial == 1 ? kAllOnes : rng();
        }
        Words expected(n);
        const BN_ULONG expected_carry = pair.portable(expected.data(), a.data(), b.data(), n);
        SCOPED_TRACE(testing::Message() << pair.name << " n=" << n << " trial=" << trial);
        Words r(n);
        EXPECT_EQ(pair.used(r.data(), a.data(), b.data(), n), expected_carry);
        EXPECT_EQ(r, expected);
        Words in_a = a;
        EXPECT_EQ(pair.used(in_a.data(), in_a.data(), b.data(), n), expected_carry);
        EXPECT_EQ(in_a, expected);
        Words in_b = b;
        EXPECT_EQ(pair.used(in_b.data(), a.data(), in_b.data(), n), expected_carry);
        EXPECT_EQ(in_b, expected);
      }
    }
  }
  // Known values: the carry runs through every word.
  Words ones(5, kAllOnes), one{1, 0, 0, 0, 0}, out(5);
  EXPECT_EQ(bn_add_words(out.data(), ones.data(), one.data(), 5), 1u);
  EXPECT_EQ(out, Words(5, 0));
  EXPECT_EQ(bn_sub_words(out.data(), out.data(), one.data(), 5), 1u);
  EXPECT_EQ(out, ones);
}

// What an edge case left behind: the return value, the number (its words
// within the width) and its sign, and the oldest queued error.
struct Outcome {
  int ret = 1;
  Words words;
  int neg = 0;
  std::uint32_t error = 0;

  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "ret " << o.ret << " neg " << o.neg << " error " << std::hex << o.error << " words";
  for (BN_ULONG w : o.words) {
    os << " " << w;
  }
  return os << std::dec;
}

Outcome outcome(int ret, const BIGNUM* r) {
  return {ret, words_of(r), r->neg, take_error()};
}

Outcome result(int ret) { return {ret, {}, 0, take_error()}; }

// Expected outcomes.
Outcome returns(int ret) { return {ret, {}, 0, 0}; }
Outcome number(const Words& words, int neg = 0) { return {1, words, neg, 0}; }
Outcome failure(std::uint32_t error, const Words& untouched = {}) {
  return {0, untouched, 0, error};
}

using Binary = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*);

Outcome binary(Binary op, const Words& a, bool a_neg, const Words& b, bool b_neg) {
  BnPtr x = make_bn(a, a_neg), y = make_bn(b, b_neg), r(BN_new());
  const int ret = op(r.get(), x.get(), y.get());
  return outcome(ret, r.get());
}

using WordOp = int (*)(BIGNUM*, BN_ULONG);

Outcome with_word(WordOp op, const Words& a, bool a_neg, BN_ULONG w) {
  BnPtr x = make_bn(a, a_neg);
  const int ret = op(x.get(), w);
  return outcome(ret, x.get());
}

TEST(QizLcBnArith, EdgeCases) {
  const std::uint32_t kTooLong = ERR_PACK(ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG);
  const std::uint32_t kNegative = ERR_PACK(ERR_LIB_BN, BN_R_NEGATIVE_NUMBER);
  const std::uint32_t kSmaller = ERR_PACK(ERR_LIB_BN, BN_R_ARG2_LT_ARG3);
  struct Case {
    const char* name;
    std::function<Outcome()> run;
    Outcome expected;
  };
  const Case cases[] = {
      {"cmp(x, null)", [] { return result(BN_cmp(make_bn({1}).get(), nullptr)); }, returns(-1)},
      {"cmp(null, x)", [] { return result(BN_cmp(nullptr, make_bn({1}).get())); }, returns(1)},
      {"cmp(null, null)", [] { return result(BN_cmp(nullptr, nullptr)); }, returns(0)},
      {"add(-5, 3)", [] { return binary(BN_add, {5}, true, {3}, false); }, number({2}, 1)},
      {"sub(-5, -7)", [] { return binary(BN_sub, {5}, true, {7}, true); }, number({2})},
      {"sub(3, 3)", [] { return binary(BN_sub, {3}, false, {3}, false); }, number({})},
      {"usub(3, 5)",
       [] {
         BnPtr r = make_bn({42});
         const int ret = BN_usub(r.get(), make_bn({3}).get(), make_bn({5}).get());
         return outcome(ret, r.get());
       },
       failure(kSmaller, {42})},
      {"uadd_consttime of two words each",
       [] { return binary(bn_uadd_consttime, {1, 2}, false, {3, 4}, false); }, number({4, 6, 0})},
      {"sub_word(5, 7)", [] { return with_word(BN_sub_word, {5}, false, 7); }, number({2}, 1)},
      {"add_word(-5, 7)", [] { return with_word(BN_add_word, {5}, true, 7); }, number({2})},
      {"add_word(-5, 5)", [] { return with_word(BN_add_word, {5}, true, 5); }, number({})},
      {"lshift by -1",
       [] {
         BnPtr r = make_bn({42});
         return outcome(BN_lshift(r.get(), make_bn({1}).get(), -1), r.get());
       },
       failure(kNegative, {42})},
      {"rshift by -1",
       [] {
         BnPtr r = make_bn({42});
         return outcome(BN_rshift(r.get(), make_bn({1}).get(), -1), r.get());
       },
       failure(kNegative, {42})},
      {"set_bit(a, -1)",
       [] {
         BnPtr a = make_bn({42});
         return outcome(BN_set_bit(a.get(), -1), a.get());
       },
       failure(0, {42})},
      {"mask_bits(a, -1)",
       [] {
         BnPtr a = make_bn({42});
         return outcome(BN_mask_bits(a.get(), -1), a.get());
       },
       failure(0, {42})},
      {"rshift(-1, 1)",
       [] {
         BnPtr r(BN_new());
         return outcome(BN_rshift(r.get(), make_bn({1}, true).get(), 1), r.get());
       },
       number({})},
      {"cmp_words([5,0,0], [5])",
       [] {
         const BN_ULONG a[] = {5, 0, 0}, b[] = {5};
         return result(bn_cmp_words_consttime(a, 3, b, 1));
       },
       returns(0)},
      {"cmp_words([5,0,1], [7])",
       [] {
         const BN_ULONG a[] = {5, 0, 1}, b[] = {7};
         return result(bn_cmp_words_consttime(a, 3, b, 1));
       },
       returns(1)},
      {"cmp_words([7], [5,0,1])",
       [] {
         const BN_ULONG a[] = {7}, b[] = {5, 0, 1};
         return result(bn_cmp_words_consttime(a, 1, b, 3));
       },
       returns(-1)},
      {"count_low_zero_bits(0)", [] { return result(BN_count_low_zero_bits(make_bn({0, 0}).get())); },
       returns(0)},
      {"count_low_zero_bits(2^64)",
       [] { return result(BN_count_low_zero_bits(make_bn({0, 1}).get())); }, returns(64)},
      {"copy_words with zero surplus",
       [] {
         BN_ULONG out[2] = {9, 9};
         const int ret = bn_copy_words(out, 2, make_bn({1, 2, 0, 0}).get());
         return Outcome{ret, Words(out, out + 2), 0, take_error()};
       },
       number({1, 2})},
      {"copy_words zero-padded",
       [] {
         BN_ULONG out[3] = {9, 9, 9};
         const int ret = bn_copy_words(out, 3, make_bn({1}).get());
         return Outcome{ret, Words(out, out + 3), 0, take_error()};
       },
       number({1, 0, 0})},
      {"copy_words with a non-zero surplus",
       [] {
         BN_ULONG out[2] = {9, 9};
         return result(bn_copy_words(out, 2, make_bn({1, 2, 0, 3}).get()));
       },
       failure(kTooLong)},
      {"copy_words of a negative number",
       [] {
         BN_ULONG out[2] = {9, 9};
         return result(bn_copy_words(out, 2, make_bn({1}, true).get()));
       },
       failure(kNegative)},
      {"set_negative(zero, 1)",
       [] {
         BnPtr zero = make_bn({0, 0});
         BN_set_negative(zero.get(), 1);
         return outcome(1, zero.get());
       },
       number({0, 0})},
      {"copy(a, a)",
       [] {
         BnPtr a = make_bn({3, 0}, true);
         const BN_ULONG* d = a->d;
         const bool same = BN_copy(a.get(), a.get()) == a.get() && a->d == d;
         return outcome(same, a.get());
       },
       number({3, 0}, 1)},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    EXPECT_EQ(c.run(), c.expected) << c.name;
  }
}

TEST(QizLcBnArith, NumBitsOfEveryWordLength) {
  EXPECT_EQ(BN_num_bits_word(0), 0u);
  for (unsigned bits = 1; bits <= 64; ++bits) {
    const BN_ULONG top = BN_ULONG{1} << (bits - 1);
    EXPECT_EQ(BN_num_bits_word(top), bits);
    EXPECT_EQ(BN_num_bits_word(top | (top - 1)), bits);
  }
}

TEST(QizLcBnArith, AbsoluteDifferenceAtTheWiderWidth) {
  CtxPtr ctx(BN_CTX_new());
  struct Case {
    Words a;
    Words b;
    Words expected;
  };
  const Case cases[] = {
      {{5}, {7, 0}, {2, 0}},
      {{7, 0}, {5}, {2, 0}},
      {{0, 1}, {1}, {kAllOnes, 0}},
      {{1}, {0, 1}, {kAllOnes, 0}},
      {{3}, {3}, {0}},
  };
  for (const Case& c : cases) {
    BnPtr r(BN_new());
    ASSERT_TRUE(bn_abs_sub_consttime(r.get(), make_bn(c.a).get(), make_bn(c.b).get(), ctx.get()));
    EXPECT_EQ(words_of(r.get()), c.expected);
    EXPECT_EQ(r->neg, 0);
  }
}

TEST(QizLcBnArith, PowerOfTwoAndWordTests) {
  EXPECT_TRUE(BN_is_pow2(make_bn({0, 4, 0}).get()));
  EXPECT_FALSE(BN_is_pow2(make_bn({1, 4}).get()));
  EXPECT_FALSE(BN_is_pow2(make_bn({4}, true).get()));
  EXPECT_FALSE(BN_is_pow2(make_bn({}).get()));
  EXPECT_TRUE(BN_is_word(make_bn({7, 0}).get(), 7));
  EXPECT_FALSE(BN_is_word(make_bn({7}, true).get(), 7));
  EXPECT_TRUE(BN_abs_is_word(make_bn({7}, true).get(), 7));
  EXPECT_TRUE(BN_is_word(make_bn({}).get(), 0));
  EXPECT_FALSE(BN_is_one(make_bn({1, 1}).get()));
  EXPECT_TRUE(BN_is_odd(make_bn({3, 0}).get()));
  EXPECT_FALSE(BN_is_odd(make_bn({}).get()));
  EXPECT_EQ(BN_num_bytes(make_bn({0x100, 0}).get()), 2u);
}

TEST(QizLcBnArithDeathTest, ImpossibleCarriesAndAliasingAbort) {
  std::uint64_t out = 0;
  EXPECT_DEATH(qiz::lc::CRYPTO_addc_u64(1, 1, 2, &out), "constant_time_declassify_int\\(carry <= 1\\)");
  EXPECT_DEATH(qiz::lc::CRYPTO_subc_u64(1, 1, 2, &out), "constant_time_declassify_int\\(borrow <= 1\\)");
  BN_ULONG a[1] = {3};
  const BN_ULONG m[1] = {5};
  EXPECT_DEATH(bn_reduce_once(a, a, 0, m, 1), "r != a");
  BN_ULONG r[1];
  const BN_ULONG big[1] = {1};
  // 2 * 2^64 + 1 is not below 2m: the carry after subtracting is neither 0 nor all ones.
  EXPECT_DEATH(bn_reduce_once(r, big, 2, m, 1),
               "constant_time_declassify_int\\(carry \\+ 1 <= 1\\)");
  EXPECT_DEATH(bn_sub_part_words(r, a, a, -1, 0), "cl >= 0");
}

}  // namespace
