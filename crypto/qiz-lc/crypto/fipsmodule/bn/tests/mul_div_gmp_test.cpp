// Products, squares and quotients against GMP at every width the dispatch
// distinguishes, each paired with widths up to two words either side.
#include <gmp.h>

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

// 48 puts 16 to 18 words above a 32-word split, where the upper product
// recurses by itself.
constexpr int kWidths[] = {0, 1, 4, 7, 8, 9, 15, 16, 17, 18, 31, 32, 33, 48, 63, 64, 65, 100};

// Operand widths in 64-bit words. The product test uses a and b as its two factors; the division
// test takes a as the divisor's width and derives numerator widths from both.
struct WidthPair {
  int a;
  int b;
};

// Pairs each listed width with itself and its neighbours up to two words away, dropping negative
// widths: 0 is paired with 0, 1 and 2, and 1 with 0 to 3. The second width may be the larger or
// the smaller, so both operand orders occur.
std::vector<WidthPair> width_pairs() {
  std::vector<WidthPair> pairs;
  for (int w : kWidths) {
    for (int delta = -2; delta <= 2; ++delta) {
      if (w + delta >= 0) {
        pairs.push_back({w, w + delta});
      }
    }
  }
  return pairs;
}

// Owns the scratch context and the random generator. GoogleTest builds a new fixture for each
// test, so the fixed seed gives a test the same operands whichever tests ran before it. The two
// aliases below only split the tests into separately named suites.
class QizLcBnMulDivGmp : public ::testing::Test {
 protected:
  void SetUp() override {
    ERR_clear_error();
    ctx_.reset(BN_CTX_new());
    // A fatal failure here makes GoogleTest skip the test body, so ctx_ is non-null wherever the
    // tests use it.
    ASSERT_NE(ctx_, nullptr);
  }

  BN_ULONG word() { return edge_biased_word(rng_); }

  // Exactly width words with a non-zero top word; the top bit is set in every
  // third one so bit lengths that are multiples of 64 come up. Signed at random.
  BnPtr operand(int width) {
    Words words(static_cast<std::size_t>(width));
    for (auto& w : words) {
      w = word();
    }
    if (!words.empty()) {
      // The conditional is evaluated before the |=, so this sets either bit 63 or bit 0. Width 0
      // has no top word and stays an empty zero.
      words.back() |= rng_() % 3 == 0 ? BN_ULONG{1} << 63 : 1;
    }
    // Zero is never flagged negative, which keeps the sign comparisons with GMP meaningful.
    return make_bn(words, !words.empty() && (rng_() & 1));
  }

  BnPtr magnitude(const BIGNUM* bn) {
    // Works on a duplicate so the signed original remains available to the other checks.
    BnPtr out(BN_dup(bn));
    out->neg = 0;
    return out;
  }

  CtxPtr ctx_;
  std::mt19937_64 rng_{80};
};

using QizLcBnMulGmp = QizLcBnMulDivGmp;
using QizLcBnDivGmp = QizLcBnMulDivGmp;

TEST_F(QizLcBnMulGmp, ProductsAndSquaresAtEveryDispatchWidth) {
  BN_CTX* ctx = ctx_.get();
  for (const WidthPair& widths : width_pairs()) {
    SCOPED_TRACE(testing::Message() << widths.a << " x " << widths.b << " words");
    BnPtr a = operand(widths.a), b = operand(widths.b);
    const Mpz x(a.get()), y(b.get());
    Mpz product, square;
    mpz_mul(product.get(), x.get(), y.get());
    mpz_mul(square.get(), x.get(), x.get());

    BnPtr r(BN_new());
    ASSERT_TRUE(BN_mul(r.get(), a.get(), b.get(), ctx));
    EXPECT_TRUE(trimmed_equals(r.get(), product));
    // The output is also the first factor, so the product must not overwrite words it has yet to
    // read.
    BnPtr aliased(BN_dup(a.get()));
    ASSERT_TRUE(BN_mul(aliased.get(), aliased.get(), b.get(), ctx));
    EXPECT_TRUE(trimmed_equals(aliased.get(), product));

    BnPtr abs_a = magnitude(a.get()), abs_b = magnitude(b.get());
    Mpz abs_product;
    mpz_abs(abs_product.get(), product.get());
    if (widths.a > 0 && widths.b > 0) {
      ASSERT_TRUE(bn_mul_consttime(r.get(), abs_a.get(), abs_b.get(), ctx));
      // The constant-time product keeps all a + b words, leading zeros included, so its width does
      // not depend on the values: 4 by 5 words gives 9. It is therefore compared with GMP's words
      // padded to that length, not trimmed.
      const auto width = static_cast<std::size_t>(widths.a + widths.b);
      EXPECT_EQ(words_of(r.get()), abs_product.words(width));
    }

    ASSERT_TRUE(BN_sqr(r.get(), a.get(), ctx));
    EXPECT_TRUE(trimmed_equals(r.get(), square));
    // Takes the signed operand, unlike the product above, so the check on neg shows that squaring
    // clears the sign.
    ASSERT_TRUE(bn_sqr_consttime(r.get(), a.get(), ctx));
    EXPECT_EQ(words_of(r.get()), square.words(2 * static_cast<std::size_t>(widths.a)));
    EXPECT_EQ(r->neg, 0);
    BnPtr squared_in_place(BN_dup(a.get()));
    ASSERT_TRUE(BN_sqr(squared_in_place.get(), squared_in_place.get(), ctx));
    EXPECT_TRUE(trimmed_equals(squared_in_place.get(), square));

    const BN_ULONG w = word();
    Mpz times_word;
    mpz_mul(times_word.get(), x.get(), Mpz(make_bn({w}).get()).get());
    BnPtr scaled(BN_dup(a.get()));
    ASSERT_TRUE(BN_mul_word(scaled.get(), w));
    // Compares one word more than the result claims to have. A carry lost off the top would appear
    // as a non-zero word on GMP's side against a zero here. The sign is checked separately below,
    // where a zero product must be non-negative.
    EXPECT_EQ(Mpz(scaled.get()).words(scaled->width + 1u), times_word.words(scaled->width + 1u));
    EXPECT_EQ(mpz_sgn(times_word.get()) < 0, BN_is_negative(scaled.get()) == 1);
  }
}

TEST_F(QizLcBnDivGmp, QuotientsTruncateAndRemaindersTakeTheNumeratorsSign) {
  BN_CTX* ctx = ctx_.get();
  for (const WidthPair& widths : width_pairs()) {
    // Numerators up to twice the divisor's width as well as close to it.
    for (const int num_width : {widths.b, widths.b + widths.a, widths.a / 2}) {
      // A zero-width operand is 0, which cannot serve as divisor or modulus.
      if (widths.a == 0) {
        continue;
      }
      SCOPED_TRACE(testing::Message() << num_width << " / " << widths.a << " words");
      BnPtr n = operand(num_width), d = operand(widths.a), m = operand(widths.a);
      const Mpz x(n.get()), y(d.get()), z(m.get());
      Mpz q, r, nn;
      // Truncation rounds towards zero: -7 / 2 gives quotient -3 and remainder -1. mpz_mod instead
      // gives the non-negative residue, here 1, which is what BN_nnmod must return.
      mpz_tdiv_qr(q.get(), r.get(), x.get(), y.get());
      mpz_mod(nn.get(), x.get(), y.get());

      BnPtr got_q(BN_new()), got_r(BN_new());
      ASSERT_TRUE(BN_div(got_q.get(), got_r.get(), n.get(), d.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_q.get(), q));
      EXPECT_TRUE(trimmed_equals(got_r.get(), r));
      // Outputs aliasing the inputs.
      BnPtr in_q(BN_dup(n.get())), in_r(BN_dup(d.get()));
      // The quotient replaces the numerator and the remainder replaces the divisor, so both inputs
      // must be consumed before either is overwritten.
      ASSERT_TRUE(BN_div(in_q.get(), in_r.get(), in_q.get(), in_r.get(), ctx));
      EXPECT_TRUE(trimmed_equals(in_q.get(), q));
      EXPECT_TRUE(trimmed_equals(in_r.get(), r));
      ASSERT_TRUE(BN_mod(got_r.get(), n.get(), d.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_r.get(), r));
      ASSERT_TRUE(BN_nnmod(got_r.get(), n.get(), d.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_r.get(), nn));

      Mpz product, square;
      mpz_mul(product.get(), x.get(), y.get());
      // The expected residue lies in [0, |m|) even when the product or the modulus is negative.
      mpz_mod(product.get(), product.get(), z.get());
      mpz_mul(square.get(), x.get(), x.get());
      mpz_mod(square.get(), square.get(), z.get());
      ASSERT_TRUE(BN_mod_mul(got_r.get(), n.get(), d.get(), m.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_r.get(), product));
      // Passing n twice must agree with BN_mod_sqr below, so both are held to the same expected
      // square.
      ASSERT_TRUE(BN_mod_mul(got_r.get(), n.get(), n.get(), m.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_r.get(), square));
      ASSERT_TRUE(BN_mod_sqr(got_r.get(), n.get(), m.get(), ctx));
      EXPECT_TRUE(trimmed_equals(got_r.get(), square));

      BnPtr abs_n = magnitude(n.get()), abs_d = magnitude(d.get());
      Mpz abs_q, abs_r;
      // Truncated division gives the same magnitudes whatever the signs, so the signed GMP results
      // can be reused: 7 / 2 is 3 remainder 1, as -7 / 2 is in magnitude.
      mpz_abs(abs_q.get(), q.get());
      mpz_abs(abs_r.get(), r.get());
      // The minimum is a promise about the divisor's length. 0 promises nothing, and the exact bit
      // length is the strongest promise that is still true; the answer must not depend on it.
      for (const unsigned min_bits : {0u, BN_num_bits(d.get())}) {
        SCOPED_TRACE(testing::Message() << "divisor_min_bits " << min_bits);
        ASSERT_TRUE(
            bn_div_consttime(got_q.get(), got_r.get(), abs_n.get(), abs_d.get(), min_bits, ctx));
        // The quotient keeps the numerator's width and the remainder the divisor's, even when the
        // values are much shorter.
        EXPECT_EQ(words_of(got_q.get()), abs_q.words(static_cast<std::size_t>(num_width)));
        EXPECT_EQ(words_of(got_r.get()), abs_r.words(static_cast<std::size_t>(widths.a)));
      }
    }
  }
}

TEST_F(QizLcBnDivGmp, SixteenBitRemaindersForEveryDivisor) {
  // Two random lengths, then 2^64 + 5, whose upper word must be carried into the remainder (modulo
  // 3 it gives 1 + 5 = 6, so 0), and the largest 16-bit value.
  const BnPtr numbers[] = {magnitude(operand(5).get()), magnitude(operand(17).get()),
                           make_bn({5, 1}), make_bn({0xffff})};
  for (const BnPtr& bn : numbers) {
    const Mpz x(bn.get());
    // The counter is wider than 16 bits because a 16-bit one would wrap from 0xffff to 0 and never
    // end the loop.
    for (unsigned d = 2; d <= 0xffff; ++d) {
      const auto want = static_cast<std::uint16_t>(mpz_fdiv_ui(x.get(), d));
      // ASSERT stops at the first mismatch instead of reporting up to 65534 of them per number.
      ASSERT_EQ(bn_mod_u16_consttime(bn.get(), static_cast<std::uint16_t>(d)), want)
          << "d " << d << " of " << hex(x);
    }
  }
}

}  // namespace
