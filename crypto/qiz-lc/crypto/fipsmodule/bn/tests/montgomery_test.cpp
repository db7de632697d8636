// The Montgomery word constant.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

TEST(QizLcBnMont, WordConstantNegatesTheInverse) {
  std::vector<BN_ULONG> odd_words = {1, 3, (BN_ULONG{1} << 63) + 1, ~BN_ULONG{0}};
  std::mt19937_64 rng(81);
  while (odd_words.size() < 10000) {
    odd_words.push_back(rng() | 1);
  }
  for (const BN_ULONG n : odd_words) {
    EXPECT_EQ(n * bn_neg_inv_mod_r_u64(n), ~BN_ULONG{0}) << n;
  }
  // Only the low word of a longer modulus matters.
  const BnPtr modulus = make_bn({odd_words.back(), 12345});
  EXPECT_EQ(bn_mont_n0(modulus.get()), bn_neg_inv_mod_r_u64(odd_words.back()));
}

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
