// Both exponentiations and the two-base product against GMP, over exponent
// lengths at every window boundary.
#include <gmp.h>

#include <random>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/gmp_testing.hpp"

namespace {

using namespace qiz_lc_bn_testing;

// A value of exactly bits bits (zero for 0), at least min_words wide.
BnPtr random_bits(std::mt19937_64& rng, int bits, std::size_t min_words) {
  Words words(std::max<std::size_t>(min_words, static_cast<std::size_t>(bits + 63) / 64), 0);
  for (int i = 0; i < bits; i += 64) {
    words[static_cast<std::size_t>(i / 64)] = rng();
  }
  BnPtr bn = make_bn(words);
  if (bits > 0) {
    EXPECT_TRUE(BN_mask_bits(bn.get(), bits));
    EXPECT_TRUE(BN_set_bit(bn.get(), bits - 1));
    EXPECT_TRUE(qiz::lc::bn::bn_resize_words(bn.get(), words.size()));
  }
  return bn;
}

TEST(QizLcBnExp, MatchesGmpAtEveryWindowBoundary) {
  const CtxPtr ctx(BN_CTX_new());
  std::mt19937_64 rng(20106);
  for (const std::size_t width : {1, 5, 16, 32}) {
    const int modulus_bits = static_cast<int>(64 * width);
    BnPtr m = random_bits(rng, modulus_bits, width);
    ASSERT_TRUE(BN_set_bit(m.get(), 0));
    BnPtr a = random_bits(rng, modulus_bits, width);
    ASSERT_TRUE(BN_mod(a.get(), a.get(), m.get(), ctx.get()));
    const Mpz gm(m.get()), ga(a.get());
    for (const int bits : {0, 1, 23, 24, 79, 80, 239, 240, 671, 672, modulus_bits}) {
      // One extra zero word in front of the exponent.
      const BnPtr p = random_bits(rng, bits, static_cast<std::size_t>(bits + 63) / 64 + 1);
      Mpz expected;
      mpz_powm(expected.get(), ga.get(), Mpz(p.get()).get(), gm.get());
      for (const auto exp : {BN_mod_exp_mont, BN_mod_exp_mont_consttime}) {
        SCOPED_TRACE(testing::Message() << width << " words, " << bits << "-bit exponent, "
                                        << (exp == BN_mod_exp_mont ? "sliding" : "fixed"));
        const BnPtr r(BN_new());
        ASSERT_TRUE(exp(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
        const Mpz got(r.get());
        EXPECT_EQ(mpz_cmp(got.get(), expected.get()), 0) << hex(got) << " != " << hex(expected);
      }
    }
    // a1^p1 a2^p2.
    const BnPtr a2 = random_bits(rng, modulus_bits - 1, width);
    const BnPtr p1 = random_bits(rng, 100, 1), p2 = random_bits(rng, 300, 1);
    Mpz first, second;
    mpz_powm(first.get(), ga.get(), Mpz(p1.get()).get(), gm.get());
    mpz_powm(second.get(), Mpz(a2.get()).get(), Mpz(p2.get()).get(), gm.get());
    mpz_mul(first.get(), first.get(), second.get());
    mpz_mod(first.get(), first.get(), gm.get());
    const BnPtr r(BN_new());
    ASSERT_TRUE(BN_mod_exp2_mont(r.get(), a.get(), p1.get(), a2.get(), p2.get(), m.get(), ctx.get(),
                                 nullptr));
    EXPECT_TRUE(trimmed_equals(r.get(), first));
  }
}

}  // namespace
