// Division's signs and errors, and the 16-bit remainder's special divisors.
#include <functional>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

// A small signed number.
BnPtr num(long long v) { return make_bn({static_cast<BN_ULONG>(v < 0 ? -v : v)}, v < 0); }

long long value_of(const BIGNUM* bn) {
  EXPECT_LE(bn->width, 1);
  const auto magnitude = static_cast<long long>(bn->width == 0 ? 0 : bn->d[0]);
  return bn->neg ? -magnitude : magnitude;
}

class QizLcBnDiv : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ctx_.reset(BN_CTX_new());
    ASSERT_NE(ctx_, nullptr);
  }
  CtxPtr ctx_;
};

TEST_F(QizLcBnDiv, SignsOfQuotientAndRemainders) {
  struct Case {
    long long n, d, q, rem, nnmod;
  };
  const Case cases[] = {
      {-7, 2, -3, -1, 1},
      {-7, -2, 3, -1, 1},
      {7, -2, -3, 1, 1},
      {7, 2, 3, 1, 1},
      {-6, 2, -3, 0, 0},  // a zero remainder is not negative
      {-1, 5, 0, -1, 4},  // a zero quotient is not negative
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " / " << c.d);
    BnPtr q(BN_new()), r(BN_new());
    ASSERT_TRUE(BN_div(q.get(), r.get(), num(c.n).get(), num(c.d).get(), ctx_.get()));
    EXPECT_EQ(value_of(q.get()), c.q);
    EXPECT_EQ(value_of(r.get()), c.rem);
    EXPECT_EQ(q->neg, c.q < 0 ? 1 : 0);
    EXPECT_EQ(r->neg, c.rem < 0 ? 1 : 0);
    ASSERT_TRUE(BN_nnmod(r.get(), num(c.n).get(), num(c.d).get(), ctx_.get()));
    EXPECT_EQ(value_of(r.get()), c.nnmod);
  }
}

TEST_F(QizLcBnDiv, AnOutputMayBeTheDivisor) {
  // Each call writes its result into the number that also serves as divisor.
  const BnPtr minus_seven = num(-7), seventeen = num(17), seven = num(7), eight = num(8);
  struct Case {
    const char* name;
    long long divisor;
    std::function<int(BIGNUM*)> call;
    long long expected;
  };
  const Case cases[] = {
      {"BN_nnmod", 5, [&](BIGNUM* d) { return BN_nnmod(d, minus_seven.get(), d, ctx_.get()); }, 3},
      {"BN_nnmod negative divisor", -5,
       [&](BIGNUM* d) { return BN_nnmod(d, minus_seven.get(), d, ctx_.get()); }, 3},
      {"BN_div remainder", 5,
       [&](BIGNUM* d) { return BN_div(nullptr, d, seventeen.get(), d, ctx_.get()); }, 2},
      {"BN_div quotient", 5,
       [&](BIGNUM* d) { return BN_div(d, nullptr, seventeen.get(), d, ctx_.get()); }, 3},
      {"BN_mod_mul", 5,
       [&](BIGNUM* m) { return BN_mod_mul(m, minus_seven.get(), eight.get(), m, ctx_.get()); }, 4},
      {"BN_mod_sqr", 5, [&](BIGNUM* m) { return BN_mod_sqr(m, seven.get(), m, ctx_.get()); }, 4},
      {"constant-time remainder", 5,
       [&](BIGNUM* d) {
         return bn_div_consttime(nullptr, d, seventeen.get(), d, 0, ctx_.get());
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BnPtr shared = num(c.divisor);
    ASSERT_TRUE(c.call(shared.get()));
    bn_set_minimal_width(shared.get());
    EXPECT_EQ(value_of(shared.get()), c.expected);
  }
}

TEST_F(QizLcBnDiv, ZeroDivisorsAndNegativeSecretsAreRefused) {
  BnPtr q(BN_new()), r(BN_new());
  const BnPtr zero = make_bn({0, 0});
  const BnPtr seven = num(7), minus_seven = num(-7);
  struct Case {
    const char* name;
    std::function<int()> call;
    int reason;
  };
  const Case cases[] = {
      {"BN_div by zero",
       [&] { return BN_div(q.get(), r.get(), seven.get(), zero.get(), ctx_.get()); },
       BN_R_DIV_BY_ZERO},
      {"BN_nnmod by zero", [&] { return BN_nnmod(r.get(), seven.get(), zero.get(), ctx_.get()); },
       BN_R_DIV_BY_ZERO},
      {"constant-time by zero",
       [&] { return bn_div_consttime(q.get(), r.get(), seven.get(), zero.get(), 0, ctx_.get()); },
       BN_R_DIV_BY_ZERO},
      {"constant-time negative numerator",
       [&] {
         return bn_div_consttime(q.get(), r.get(), minus_seven.get(), seven.get(), 0, ctx_.get());
       },
       BN_R_NEGATIVE_NUMBER},
      {"constant-time negative divisor",
       [&] {
         return bn_div_consttime(q.get(), r.get(), seven.get(), minus_seven.get(), 0, ctx_.get());
       },
       BN_R_NEGATIVE_NUMBER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.name;
    EXPECT_EQ(take_error(), static_cast<std::uint32_t>(ERR_PACK(ERR_LIB_BN, c.reason))) << c.name;
  }
}

TEST_F(QizLcBnDiv, SixteenBitRemainderSpecialDivisors) {
  const BnPtr two_64_plus_5 = make_bn({5, 1});
  EXPECT_EQ(bn_mod_u16_consttime(two_64_plus_5.get(), 0), 0);
  EXPECT_EQ(bn_mod_u16_consttime(two_64_plus_5.get(), 1), 0);
  EXPECT_EQ(bn_mod_u16_consttime(two_64_plus_5.get(), 3), 0);
  EXPECT_EQ(bn_mod_u16_consttime(make_bn({}).get(), 7), 0);
}

TEST(QizLcBnDivDeathTest, MinimumBitsAboveTheDivisorsLengthAborts) {
  CtxPtr ctx(BN_CTX_new());
  BnPtr q(BN_new()), r(BN_new());
  EXPECT_DEATH(bn_div_consttime(q.get(), r.get(), make_bn({9}).get(), make_bn({3}).get(), 3,
                                ctx.get()),
               "divisor_min_bits <= bit_length_consttime\\(divisor\\)");
}

}  // namespace
