// The word arithmetic, comparisons and shifts against GMP on random signed
// operands of 0 to 40 words, leading zero words included.
#include <gmp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>
#include <qiz-lc/err.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/recode_scalars.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

class QizLcBnArithGmp : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }

  BN_ULONG word() { return edge_biased_word(rng_); }

  // 0 to max_words words, sometimes with leading zero words, signed unless zero.
  BnPtr operand(std::size_t max_words = 40) {
    Words words(rng_() % (max_words + 1));
    for (auto& w : words) {
      w = word();
    }
    if (!words.empty() && rng_() % 3 == 0) {
      const std::size_t zeros = rng_() % words.size() + 1;
      std::fill(words.end() - static_cast<std::ptrdiff_t>(zeros), words.end(), 0);
    }
    BnPtr bn = make_bn(words);
    BN_set_negative(bn.get(), static_cast<int>(rng_() & 1));
    return bn;
  }

  std::mt19937_64 rng_{20260};
};

TEST_F(QizLcBnArithGmp, AdditionAndSubtraction) {
  using BnOp = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*);
  using MpzOp = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr);
  struct Op {
    const char* name;
    BnOp bn;
    MpzOp mpz;
    bool magnitudes;
  };
  const Op ops[] = {{"add", BN_add, mpz_add, false},
                    {"sub", BN_sub, mpz_sub, false},
                    {"uadd", BN_uadd, mpz_add, true},
                    {"usub", BN_usub, mpz_sub, true}};
  for (int trial = 0; trial < 1500; ++trial) {
    BnPtr a = operand(), b = operand();
    Mpz x(a.get()), y(b.get());
    if (trial % 5 == 0) {  // equal magnitudes
      ASSERT_NE(BN_copy(b.get(), a.get()), nullptr);
      mpz_set(y.get(), x.get());
    }
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << op.name << " trial " << trial);
      Mpz want;
      if (op.magnitudes) {
        Mpz abs_x, abs_y;
        mpz_abs(abs_x.get(), x.get());
        mpz_abs(abs_y.get(), y.get());
        op.mpz(want.get(), abs_x.get(), abs_y.get());
      } else {
        op.mpz(want.get(), x.get(), y.get());
      }
      BnPtr r(BN_new()), in_place(BN_dup(a.get()));
      if (mpz_sgn(want.get()) < 0 && op.magnitudes) {
        EXPECT_FALSE(op.bn(r.get(), a.get(), b.get()));
        EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_BN, BN_R_ARG2_LT_ARG3));
        continue;
      }
      ASSERT_TRUE(op.bn(r.get(), a.get(), b.get()));
      EXPECT_TRUE(trimmed_equals(r.get(), want));
      ASSERT_TRUE(op.bn(in_place.get(), in_place.get(), b.get()));
      EXPECT_TRUE(trimmed_equals(in_place.get(), want));
    }
  }
}

TEST_F(QizLcBnArithGmp, WordAdditionAndSubtraction) {
  for (int trial = 0; trial < 2000; ++trial) {
    BnPtr a = operand(4);
    const BN_ULONG w = trial % 7 == 0 ? 0 : word();
    Mpz want_sum(a.get()), want_difference(a.get());
    mpz_add_ui(want_sum.get(), want_sum.get(), w);
    mpz_sub_ui(want_difference.get(), want_difference.get(), w);
    BnPtr sum(BN_dup(a.get())), difference(BN_dup(a.get()));
    ASSERT_TRUE(BN_add_word(sum.get(), w));
    ASSERT_TRUE(BN_sub_word(difference.get(), w));
    const Mpz x(a.get());
    SCOPED_TRACE(testing::Message() << hex(x) << " w " << w);
    // A zero word changes nothing, not even a leading zero word.
    EXPECT_EQ(Mpz(sum.get()).words(8), want_sum.words(8));
    EXPECT_EQ(mpz_cmp(Mpz(sum.get()).get(), want_sum.get()), 0);
    EXPECT_EQ(mpz_cmp(Mpz(difference.get()).get(), want_difference.get()), 0);
    if (mpz_sgn(want_sum.get()) == 0) {
      EXPECT_EQ(sum->neg, 0);
    }
    if (mpz_sgn(want_difference.get()) == 0) {
      EXPECT_EQ(difference->neg, 0);
    }
  }
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST_F(QizLcBnArithGmp, Comparisons) {
  for (int trial = 0; trial < 3000; ++trial) {
    BnPtr a = operand(), b = operand();
    if (trial % 4 == 0) {  // the same value at another width
      ASSERT_TRUE(bn_set_words(b.get(), a->d, static_cast<std::size_t>(a->width)));
      ASSERT_TRUE(bn_resize_words(b.get(), static_cast<std::size_t>(a->width) + trial % 3));
      b->neg = a->neg;
    }
    const Mpz x(a.get()), y(b.get());
    SCOPED_TRACE(trial);
    EXPECT_EQ(BN_cmp(a.get(), b.get()), sign(mpz_cmp(x.get(), y.get())));
    EXPECT_EQ(BN_ucmp(a.get(), b.get()), sign(mpz_cmpabs(x.get(), y.get())));
    EXPECT_EQ(BN_equal_consttime(a.get(), b.get()), mpz_cmp(x.get(), y.get()) == 0);
    const BN_ULONG w = b->width == 0 ? 0 : b->d[0];
    EXPECT_EQ(BN_cmp_word(a.get(), w), sign(mpz_cmp_ui(x.get(), w)));
  }
}

TEST_F(QizLcBnArithGmp, ShiftsByZeroTo200) {
  for (int trial = 0; trial < 40; ++trial) {
    BnPtr a = operand();
    const Mpz x(a.get());
    Mpz abs_x;
    mpz_abs(abs_x.get(), x.get());
    for (int n = 0; n <= 200; ++n) {
      SCOPED_TRACE(testing::Message() << "trial " << trial << " n " << n);
      Mpz left, right;
      mpz_mul_2exp(left.get(), x.get(), static_cast<mp_bitcnt_t>(n));
      mpz_tdiv_q_2exp(right.get(), x.get(), static_cast<mp_bitcnt_t>(n));
      BnPtr r(BN_new()), in_place(BN_dup(a.get()));
      ASSERT_TRUE(BN_lshift(r.get(), a.get(), n));
      EXPECT_TRUE(trimmed_equals(r.get(), left));
      ASSERT_TRUE(BN_lshift(in_place.get(), in_place.get(), n));
      EXPECT_TRUE(trimmed_equals(in_place.get(), left));
      ASSERT_TRUE(BN_rshift(r.get(), a.get(), n));
      EXPECT_TRUE(trimmed_equals(r.get(), right));
      ASSERT_TRUE(BN_copy(in_place.get(), a.get()));
      ASSERT_TRUE(BN_rshift(in_place.get(), in_place.get(), n));
      EXPECT_TRUE(trimmed_equals(in_place.get(), right));
    }
    Mpz doubled, halved;
    mpz_mul_2exp(doubled.get(), x.get(), 1);
    mpz_tdiv_q_2exp(halved.get(), x.get(), 1);
    BnPtr r(BN_new());
    ASSERT_TRUE(BN_lshift1(r.get(), a.get()));
    EXPECT_EQ(mpz_cmp(Mpz(r.get()).get(), doubled.get()), 0);
    ASSERT_TRUE(BN_rshift1(r.get(), a.get()));
    EXPECT_TRUE(trimmed_equals(r.get(), halved));
  }
}

TEST_F(QizLcBnArithGmp, SecretShiftForEveryCountUpToTheWidth) {
  CtxPtr ctx(BN_CTX_new());
  for (int trial = 0; trial < 12; ++trial) {
    BnPtr a = operand(12);
    const Mpz x(a.get());
    const unsigned bits = static_cast<unsigned>(a->width) * BN_BITS2;
    for (unsigned n = 0; n <= bits; ++n) {
      Mpz want;
      mpz_tdiv_q_2exp(want.get(), x.get(), n);
      BnPtr r(BN_new());
      ASSERT_TRUE(bn_rshift_secret_shift(r.get(), a.get(), n, ctx.get()));
      EXPECT_EQ(r->width, a->width);
      EXPECT_EQ(mpz_cmp(Mpz(r.get()).get(), want.get()), 0) << "trial " << trial << " n " << n;
    }
  }
}

TEST_F(QizLcBnArithGmp, BitsOfTheMagnitude) {
  for (int trial = 0; trial < 300; ++trial) {
    BnPtr a = operand(6);
    const Mpz x(a.get());
    Mpz abs_x;
    mpz_abs(abs_x.get(), x.get());
    SCOPED_TRACE(trial);
    EXPECT_EQ(BN_num_bits(a.get()),
              mpz_sgn(x.get()) == 0 ? 0u : mpz_sizeinbase(abs_x.get(), 2));
    EXPECT_EQ(BN_count_low_zero_bits(a.get()),
              mpz_sgn(x.get()) == 0 ? 0 : static_cast<int>(mpz_scan1(abs_x.get(), 0)));
    const int limit = a->width * BN_BITS2 + 70;
    for (int n = 0; n <= limit; n += 1 + static_cast<int>(rng_() % 5)) {
      EXPECT_EQ(BN_is_bit_set(a.get(), n), mpz_tstbit(abs_x.get(), static_cast<mp_bitcnt_t>(n)));

      Mpz masked;
      mpz_tdiv_r_2exp(masked.get(), x.get(), static_cast<mp_bitcnt_t>(n));
      BnPtr m(BN_dup(a.get()));
      ASSERT_TRUE(BN_mask_bits(m.get(), n));
      EXPECT_EQ(mpz_cmp(Mpz(m.get()).get(), masked.get()), 0) << "mask " << n;

      Mpz with_bit;
      mpz_set(with_bit.get(), abs_x.get());
      mpz_setbit(with_bit.get(), static_cast<mp_bitcnt_t>(n));
      if (a->neg) {
        mpz_neg(with_bit.get(), with_bit.get());
      }
      BnPtr s(BN_dup(a.get()));
      ASSERT_TRUE(BN_set_bit(s.get(), n));
      EXPECT_EQ(mpz_cmp(Mpz(s.get()).get(), with_bit.get()), 0) << "set " << n;
    }
  }
}

TEST_F(QizLcBnArithGmp, ModularAdditionSubtractionAndDoubling) {
  CtxPtr ctx(BN_CTX_new());
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t num = 1 + rng_() % 40;
    Words modulus(num);
    for (auto& w : modulus) {
      w = word();
    }
    modulus[num - 1] |= trial % 2 == 0 ? BN_ULONG{1} << 63 : 1;  // a full top bit, or barely one
    BnPtr m = make_bn(modulus);
    const Mpz mod(m.get());
    Mpz x, y;
    {
      BnPtr a = operand(num), b = operand(num);
      a->neg = 0;
      b->neg = 0;
      mpz_mod(x.get(), Mpz(a.get()).get(), mod.get());
      mpz_mod(y.get(), Mpz(b.get()).get(), mod.get());
    }
    if (trial % 6 == 0) {  // the largest reduced value
      mpz_sub_ui(x.get(), mod.get(), 1);
    }
    Words a = x.words(num), b = y.words(num), r(num), tmp(num);
    Mpz sum, difference;
    mpz_add(sum.get(), x.get(), y.get());
    mpz_mod(sum.get(), sum.get(), mod.get());
    mpz_sub(difference.get(), x.get(), y.get());
    mpz_mod(difference.get(), difference.get(), mod.get());
    SCOPED_TRACE(trial);
    bn_mod_add_words(r.data(), a.data(), b.data(), modulus.data(), tmp.data(), num);
    EXPECT_EQ(r, sum.words(num));
    bn_mod_sub_words(r.data(), a.data(), b.data(), modulus.data(), tmp.data(), num);
    EXPECT_EQ(r, difference.words(num));
    Words unreduced(num);
    const BN_ULONG carry = bn_add_words(unreduced.data(), a.data(), b.data(), num);
    bn_reduce_once(r.data(), unreduced.data(), carry, modulus.data(), num);
    EXPECT_EQ(r, sum.words(num));
    EXPECT_EQ(bn_less_than_words(a.data(), b.data(), num), mpz_cmp(x.get(), y.get()) < 0);

    // The number forms take operands narrower than the modulus.
    BnPtr narrow_a = make_bn(a), narrow_b = make_bn(b), result(BN_new());
    bn_set_minimal_width(narrow_a.get());
    bn_set_minimal_width(narrow_b.get());
    ASSERT_TRUE(bn_mod_add_consttime(result.get(), narrow_a.get(), narrow_b.get(), m.get(), ctx.get()));
    EXPECT_EQ(words_of(result.get()), sum.words(num));
    ASSERT_TRUE(bn_mod_sub_consttime(result.get(), narrow_a.get(), narrow_b.get(), m.get(), ctx.get()));
    EXPECT_EQ(words_of(result.get()), difference.words(num));

    const int n = static_cast<int>(rng_() % 130);
    Mpz shifted;
    mpz_mul_2exp(shifted.get(), x.get(), static_cast<mp_bitcnt_t>(n));
    mpz_mod(shifted.get(), shifted.get(), mod.get());
    ASSERT_TRUE(bn_mod_lshift_consttime(result.get(), narrow_a.get(), n, m.get(), ctx.get()));
    EXPECT_EQ(words_of(result.get()), shifted.words(num)) << "shift " << n;
  }
}

TEST(QizLcBnRecodeGmp, DigitsSumToTheScalarWithBitZeroSet) {
  for (const RecodeScalar& scalar : recode_scalars()) {
    const std::vector<std::int16_t> digits = recode(scalar);
    ASSERT_TRUE(digits_well_formed(digits));
    Mpz sum;
    for (std::size_t i = digits.size(); i-- > 0;) {
      mpz_mul_2exp(sum.get(), sum.get(), 5);
      if (digits[i] >= 0) {
        mpz_add_ui(sum.get(), sum.get(), static_cast<unsigned long>(digits[i]));
      } else {
        mpz_sub_ui(sum.get(), sum.get(), static_cast<unsigned long>(-digits[i]));
      }
    }
    BnPtr expected = make_bn(scalar.words);
    expected->d[0] |= 1;
    ASSERT_EQ(mpz_cmp(sum.get(), Mpz(expected.get()).get()), 0);
  }
}

}  // namespace
