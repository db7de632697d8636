// The multiplications agree with each other and with plain double-and-add;
// recoding helpers and the public batch's edges.
#include <vector>

#include "crypto/qiz-lc/crypto/mem/internal.hpp"
#include "crypto/testing/seams/failing_allocations.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"

namespace {

using namespace qiz_lc_ec_testing;
using namespace qiz::lc::ec;
using qiz::lc::crypto_word_t;

class QizLcEcMul : public testing::TestWithParam<Curve> {};
class QizLcEcPublicMul : public testing::TestWithParam<Curve> {};

std::vector<EC_SCALAR> interesting_scalars(const EC_GROUP* group) {
  std::mt19937_64 rng(static_cast<unsigned>(EC_GROUP_get_curve_name(group)));
  std::vector<EC_SCALAR> out = {small_scalar(0), small_scalar(1), small_scalar(2),
                                order_minus(group, 1), power_of_two(5), power_of_two(100),
                                power_of_two(5 * ((EC_GROUP_order_bits(group) - 1) / 5))};
  out.push_back(random_scalar(group, rng));
  return out;
}

// A point other than the generator: 7 G.
EC_JACOBIAN other_point(const EC_GROUP* group) {
  return reference_mul(group, group->generator.raw, small_scalar(7));
}

// The references run on the generic method; a group with a method of its
// own may keep other field forms, so its points are compared converted.
TEST_P(QizLcEcMul, AllConstantTimeRoutesAgreeWithDoubleAndAdd) {
  const EC_GROUP* group = GetParam().get();
  const GenericMethodGroup generic_holder(group);
  const EC_GROUP* generic = generic_holder.get();
  const EC_JACOBIAN& gg = generic->generator.raw;
  const EC_JACOBIAN pg = other_point(generic);
  const EC_JACOBIAN p = convert_point(group, generic, pg);
  const auto same = [&](const EC_JACOBIAN& r, const EC_JACOBIAN& want) {
    return same_point(generic, convert_point(generic, group, r), want);
  };
  EC_PRECOMP g_comb, p_comb;
  ASSERT_TRUE(ec_GFp_mont_init_precomp(generic, &g_comb, &gg));
  ASSERT_TRUE(ec_GFp_mont_init_precomp(generic, &p_comb, &pg));
  std::mt19937_64 rng(1);
  for (const EC_SCALAR& k : interesting_scalars(group)) {
    const EC_SCALAR k2 = random_scalar(group, rng);
    const EC_JACOBIAN kg = reference_mul(generic, gg, k);
    const EC_JACOBIAN kp = reference_mul(generic, pg, k);
    EC_JACOBIAN expected_sum;
    const EC_JACOBIAN k2p = reference_mul(generic, pg, k2);
    ec_GFp_mont_add(generic, &expected_sum, &kg, &k2p);

    EC_JACOBIAN r;
    ASSERT_TRUE(ec_point_mul_scalar(group, &r, &p, &k));
    EXPECT_TRUE(same(r, kp)) << "slot 4";
    ASSERT_TRUE(ec_point_mul_scalar_base(group, &r, &k));
    EXPECT_TRUE(same(r, kg)) << "slot 5";
    ec_GFp_mont_mul_batch(generic, &r, &gg, &k, &pg, &k2, nullptr, nullptr);
    EXPECT_TRUE(same_point(generic, r, expected_sum)) << "slot 6";
    ec_GFp_mont_mul_batch(generic, &r, &gg, &k, &pg, &k2, &pg, &k);
    EC_JACOBIAN three_terms;
    ec_GFp_mont_add(generic, &three_terms, &expected_sum, &kp);
    EXPECT_TRUE(same_point(generic, r, three_terms)) << "slot 6 with three points";
    // Equal windows of equal points meet the addition's doubling case.
    ec_GFp_mont_mul_batch(generic, &r, &pg, &k2, &pg, &k2, nullptr, nullptr);
    EC_JACOBIAN twice_k2p;
    ec_GFp_mont_dbl(generic, &twice_k2p, &k2p);
    EXPECT_TRUE(same_point(generic, r, twice_k2p)) << "slot 6 with equal terms";
    ec_GFp_mont_mul_precomp(generic, &r, &g_comb, &k, &p_comb, &k2, nullptr, nullptr);
    EXPECT_TRUE(same_point(generic, r, expected_sum)) << "slot 10";
    ASSERT_TRUE(ec_point_mul_scalar_public(group, &r, &k, &p, &k2));
    EXPECT_TRUE(same(r, expected_sum)) << "public";
  }
  // n - 1 gives the negated point.
  EC_JACOBIAN r, neg_p = pg;
  ec_jacobian_neg(generic, &neg_p);
  const EC_SCALAR n_minus_1 = order_minus(group, 1);
  ASSERT_TRUE(ec_point_mul_scalar(group, &r, &p, &n_minus_1));
  EXPECT_TRUE(same(r, neg_p));
}

TEST_P(QizLcEcMul, ConstantTimeRoutesAllocateNothing) {
  const GenericMethodGroup generic(GetParam().get());
  const EC_GROUP* group = generic.get();
  const EC_JACOBIAN& g = group->generator.raw;
  EC_PRECOMP comb;
  ASSERT_TRUE(ec_GFp_mont_init_precomp(group, &comb, &g));
  const EC_SCALAR k = order_minus(group, 2);
  EC_JACOBIAN r;
  const std::size_t before = qiz::lc::mem::allocation_count();
  ec_GFp_mont_mul(group, &r, &g, &k);
  ec_GFp_mont_mul_base(group, &r, &k);
  ec_GFp_mont_mul_batch(group, &r, &g, &k, &g, &k, &g, &k);
  ec_GFp_mont_mul_precomp(group, &r, &comb, &k, &comb, &k, &comb, &k);
  EXPECT_EQ(qiz::lc::mem::allocation_count(), before);
}

TEST_P(QizLcEcMul, RandomScalarsAreNonZeroAndBelowTheOrder) {
  const EC_GROUP* group = GetParam().get();
  const std::uint8_t additional[32] = {1};
  for (int i = 0; i < 4; i++) {
    EC_SCALAR s;
    ASSERT_TRUE(ec_random_nonzero_scalar(group, &s, additional));
    EXPECT_FALSE(ec_scalar_is_zero(group, &s));
    EXPECT_TRUE(qiz::lc::bn::bn_less_than_words(s.words, group->order.N.d, order_words(group)));
  }
}

TEST_P(QizLcEcMul, NullArgumentsAndCombOfInfinity) {
  const EC_GROUP* group = GetParam().get();
  const EC_SCALAR k = small_scalar(3);
  EC_JACOBIAN r;
  EXPECT_FALSE(ec_point_mul_scalar(group, &r, nullptr, &k));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_FALSE(ec_point_mul_scalar(group, &r, &group->generator.raw, nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_FALSE(ec_point_mul_scalar_base(group, &r, nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_FALSE(ec_point_mul_scalar_public(group, &r, nullptr, &group->generator.raw, &k));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));

  EC_PRECOMP comb;
  const EC_JACOBIAN inf{};
  const GenericMethodGroup generic(group);
  EXPECT_FALSE(ec_GFp_mont_init_precomp(generic.get(), &comb, &inf));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_POINT_AT_INFINITY));
}

TEST(QizLcEcMulRecoding, Booth) {
  struct Case {
    crypto_word_t in, sign, digit;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 1}, {31, 0, 16}, {32, 1, 16}, {63, 1, 0}};
  for (const Case& c : cases) {
    crypto_word_t sign, digit;
    ec_GFp_nistp_recode_scalar_bits(&sign, &digit, c.in);
    EXPECT_EQ(sign, c.sign) << c.in;
    EXPECT_EQ(digit, c.digit) << c.in;
  }
}

TEST(QizLcEcPublicMulWnaf, DigitsSumBack) {
  struct Case {
    EC_SCALAR scalar;
    std::size_t bits;
  };
  EC_SCALAR all_ones{};
  for (int i = 0; i < 4; i++) {
    all_ones.words[i] = ~BN_ULONG{0};
  }
  const Case cases[] = {{small_scalar(1), 256}, {small_scalar(15), 256}, {small_scalar(31), 256},
                        {all_ones, 256}, {power_of_two(520), 521}};
  for (const Case& c : cases) {
    std::int8_t digits[EC_MAX_BYTES * 8 + 1];
    ec_compute_wNAF(digits, &c.scalar, c.bits, 4);
    // Sum the digits back, most significant first, as a signed big number.
    const BnPtr sum(BN_new()), term(BN_new()), expected(BN_new());
    int top = -1;
    for (std::size_t j = c.bits + 1; j-- > 0;) {
      ASSERT_TRUE(BN_lshift(sum.get(), sum.get(), 1));
      if (digits[j] != 0) {
        if (top < 0) {
          top = digits[j];
        }
        EXPECT_EQ(digits[j] & 1, 1);
        EXPECT_LT(std::abs(digits[j]), 16);
        ASSERT_TRUE(BN_set_word(term.get(), static_cast<BN_ULONG>(std::abs(digits[j]))));
        ASSERT_TRUE(digits[j] > 0 ? BN_add(sum.get(), sum.get(), term.get())
                                  : BN_sub(sum.get(), sum.get(), term.get()));
      }
    }
    ASSERT_TRUE(qiz::lc::bn::bn_set_words(expected.get(), c.scalar.words, EC_MAX_WORDS));
    EXPECT_EQ(BN_cmp(sum.get(), expected.get()), 0);
    EXPECT_GT(top, 0);
  }
  std::int8_t digits[257];
  ec_compute_wNAF(digits, &cases[1].scalar, 256, 4);
  EXPECT_EQ(digits[0], 15);
  ec_compute_wNAF(digits, &cases[2].scalar, 256, 4);
  EXPECT_EQ(digits[0], -1);
  EXPECT_EQ(digits[5], 1);
}

TEST_P(QizLcEcPublicMul, BatchOfNoneAndOfFourPoints) {
  const GenericMethodGroup generic(GetParam().get());
  const EC_GROUP* group = generic.get();
  std::mt19937_64 rng(4);
  const EC_SCALAR g_scalar = random_scalar(group, rng);
  EC_JACOBIAN r;
  ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group, &r, &g_scalar, nullptr, nullptr, 0));
  EXPECT_TRUE(same_point(group, r, reference_mul(group, group->generator.raw, g_scalar)));

  EC_JACOBIAN points[4];
  EC_SCALAR scalars[4];
  EC_JACOBIAN expected = reference_mul(group, group->generator.raw, g_scalar);
  for (int i = 0; i < 4; i++) {
    points[i] = reference_mul(group, group->generator.raw, small_scalar(3 + 2 * i));
    scalars[i] = random_scalar(group, rng);
    const EC_JACOBIAN term = reference_mul(group, points[i], scalars[i]);
    ec_GFp_mont_add(group, &expected, &expected, &term);
  }
  ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group, &r, &g_scalar, points, scalars, 4));
  EXPECT_TRUE(same_point(group, r, expected));

  // More than three points is the only case that allocates.
  qiz::lc::mem::fail_nth_allocation(1);
  EXPECT_FALSE(ec_GFp_mont_mul_public_batch(group, &r, &g_scalar, points, scalars, 4));
  qiz::lc::mem::fail_nth_allocation(0);
  ERR_clear_error();
  const std::size_t before = qiz::lc::mem::allocation_count();
  ASSERT_TRUE(ec_GFp_mont_mul_public_batch(group, &r, &g_scalar, points, scalars, 3));
  EXPECT_EQ(qiz::lc::mem::allocation_count(), before);

  // g_scalar G + (n - g_scalar) G is infinity.
  EC_SCALAR rest;
  qiz::lc::bn::bn_sub_words(rest.words, group->order.N.d, g_scalar.words, order_words(group));
  ASSERT_TRUE(ec_point_mul_scalar_public(group, &r, &g_scalar, &group->generator.raw, &rest));
  EXPECT_TRUE(is_infinity(group, r));
}

INSTANTIATE_TEST_SUITE_P(, QizLcEcMul, testing::ValuesIn(kCurves), curve_name);
INSTANTIATE_TEST_SUITE_P(, QizLcEcPublicMul, testing::ValuesIn(kCurves), curve_name);

}  // namespace
