#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <qiz-lc/bn.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/recode_scalars.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

TEST(QizLcBnRecode, FiveBitsGiveTheFirstWindowAsTheOnlyDigit) {
  const BN_ULONG scalar[1] = {0x2a};  // bits 0 to 5: 101010
  std::int16_t digit = 0;
  ec_scalar_rwnaf_recode(&digit, scalar, 5);
  EXPECT_EQ(digit, 0x2b);
}

TEST(QizLcBnRecode, OneAt384BitsIsMinus31sThenOne) {
  Words one(6, 0);
  one[0] = 1;
  const std::vector<std::int16_t> digits = recode({384, one});
  ASSERT_EQ(digits.size(), 77u);
  for (std::size_t i = 0; i < 76; ++i) {
    EXPECT_EQ(digits[i], -31) << i;
  }
  EXPECT_EQ(digits[76], 1);
}

// The digits summed with the library's own shifts and word additions.
TEST(QizLcBnRecode, DigitsSumToTheScalarWithBitZeroSet) {
  BnPtr sum(BN_new());
  for (const RecodeScalar& scalar : recode_scalars()) {
    const std::vector<std::int16_t> digits = recode(scalar);
    ASSERT_EQ(digits.size(), scalar.bits == 384 ? 77u : 105u);
    ASSERT_TRUE(digits_well_formed(digits));
    BN_zero(sum.get());
    for (std::size_t i = digits.size(); i-- > 0;) {
      ASSERT_TRUE(BN_lshift(sum.get(), sum.get(), 5));
      const int digit = digits[i];
      ASSERT_TRUE(digit >= 0 ? BN_add_word(sum.get(), static_cast<BN_ULONG>(digit))
                             : BN_sub_word(sum.get(), static_cast<BN_ULONG>(-digit)));
    }
    BnPtr expected = make_bn(scalar.words);
    expected->d[0] |= 1;
    ASSERT_EQ(BN_cmp(sum.get(), expected.get()), 0);
  }
}

TEST(QizLcBnRecodeDeathTest, NoBitsAborts) {
  const BN_ULONG scalar[1] = {1};
  std::int16_t digit = 0;
  EXPECT_DEATH(ec_scalar_rwnaf_recode(&digit, scalar, 0), "scalar_bits >= 1");
}

}  // namespace
