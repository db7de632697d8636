// Points: infinity, representations under different Z, the safe point after
// a failed setter, the addition's special cases and batch conversion.
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"

namespace {

using namespace qiz_lc_ec_testing;
using namespace qiz::lc::ec;

class QizLcEcPoint : public testing::TestWithParam<Curve> {};

TEST_P(QizLcEcPoint, InfinityAndRepresentationsUnderDifferentZ) {
  const EC_GROUP* group = GetParam().get();
  const PointPtr inf(EC_POINT_new(group)), g(EC_POINT_dup(EC_GROUP_get0_generator(group), group));
  ASSERT_NE(inf, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(EC_POINT_is_at_infinity(group, inf.get()), 1);
  EXPECT_EQ(EC_POINT_is_on_curve(group, inf.get(), nullptr), 1);
  const BnPtr x(BN_new()), y(BN_new());
  EXPECT_FALSE(EC_POINT_get_affine_coordinates_GFp(group, inf.get(), x.get(), y.get(), nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_POINT_AT_INFINITY));
  EXPECT_EQ(EC_POINT_cmp(group, inf.get(), inf.get(), nullptr), 0);
  EXPECT_EQ(EC_POINT_cmp(group, inf.get(), g.get(), nullptr), 1);

  // (X t^2, Y t^3, Z t) is the same point.
  EC_FELEM t = group->generator.raw.X, t2, t3;
  ec_GFp_mont_felem_sqr(group, &t2, &t);
  ec_GFp_mont_felem_mul(group, &t3, &t2, &t);
  const PointPtr scaled(EC_POINT_new(group));
  ec_GFp_mont_felem_mul(group, &scaled->raw.X, &g->raw.X, &t2);
  ec_GFp_mont_felem_mul(group, &scaled->raw.Y, &g->raw.Y, &t3);
  ec_GFp_mont_felem_mul(group, &scaled->raw.Z, &g->raw.Z, &t);
  EXPECT_EQ(EC_POINT_cmp(group, scaled.get(), g.get(), nullptr), 0);
  EXPECT_EQ(EC_POINT_is_on_curve(group, scaled.get(), nullptr), 1);
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, scaled.get(), x.get(), y.get(), nullptr));
  const BnPtr gx(BN_new()), gy(BN_new());
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, g.get(), gx.get(), gy.get(), nullptr));
  EXPECT_EQ(BN_cmp(x.get(), gx.get()), 0);
  EXPECT_EQ(BN_cmp(y.get(), gy.get()), 0);
}

TEST_P(QizLcEcPoint, FailedSettersLeaveTheGenerator) {
  const EC_GROUP* group = GetParam().get();
  const BnPtr gx(BN_new()), gy(BN_new());
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, EC_GROUP_get0_generator(group), gx.get(),
                                                  gy.get(), nullptr));
  const BnPtr y_plus_1(BN_dup(gy.get()));
  ASSERT_TRUE(BN_add_word(y_plus_1.get(), 1));
  struct Case {
    const char* what;
    const BIGNUM* x;
    const BIGNUM* y;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"off the curve", gx.get(), y_plus_1.get(), ERR_PACK(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE)},
      {"x = p", &group->field.N, gy.get(), ERR_PACK(ERR_LIB_EC, EC_R_COORDINATES_OUT_OF_RANGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PointPtr point(EC_POINT_new(group));
    EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, point.get(), c.x, c.y, nullptr));
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(EC_POINT_cmp(group, point.get(), EC_GROUP_get0_generator(group), nullptr), 0);
  }
  const PointPtr point(EC_POINT_new(group));
  EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, point.get(), gx.get(), nullptr, nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));
  EXPECT_EQ(EC_POINT_is_at_infinity(group, point.get()), 1);

  // A point of another group is refused.
  const EC_GROUP* other = group == EC_group_p256() ? EC_group_p384() : EC_group_p256();
  const PointPtr foreign(EC_POINT_new(other));
  EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, foreign.get(), gx.get(), gy.get(), nullptr));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS));
  EXPECT_EQ(EC_POINT_cmp(group, foreign.get(), point.get(), nullptr), -1);
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS));
  EXPECT_EQ(EC_POINT_new(nullptr), nullptr);
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER));
}

TEST_P(QizLcEcPoint, AdditionSpecialCases) {
  const GenericMethodGroup generic(GetParam().get());
  const EC_GROUP* group = generic.get();
  const EC_JACOBIAN& g = group->generator.raw;
  EC_JACOBIAN neg_g = g, copy = g, sum, twice, inf{};
  ec_jacobian_neg(group, &neg_g);
  ec_GFp_mont_add(group, &sum, &g, &neg_g);
  EXPECT_TRUE(is_infinity(group, sum));

  ec_GFp_mont_dbl(group, &twice, &g);
  ec_GFp_mont_add(group, &sum, &g, &copy);  // equal values, separate objects
  EXPECT_TRUE(same_point(group, sum, twice));
  EXPECT_FALSE(is_infinity(group, sum));
  EXPECT_TRUE(ec_GFp_simple_is_on_curve(group, &twice));

  ec_GFp_mont_add(group, &sum, &g, &inf);
  EXPECT_TRUE(same_point(group, sum, g));
  ec_GFp_mont_add(group, &sum, &inf, &g);
  EXPECT_TRUE(same_point(group, sum, g));
  ec_GFp_mont_dbl(group, &sum, &inf);
  EXPECT_TRUE(is_infinity(group, sum));

  // 3G two ways: G + 2G and 2G + G in place.
  EC_JACOBIAN three, three_again = twice;
  ec_GFp_mont_add(group, &three, &g, &twice);
  ec_GFp_mont_add(group, &three_again, &three_again, &g);
  EXPECT_TRUE(same_point(group, three, three_again));
  EXPECT_FALSE(same_point(group, three, twice));
}

TEST_P(QizLcEcPoint, BatchAffineConversion) {
  const GenericMethodGroup generic(GetParam().get());
  const EC_GROUP* group = generic.get();
  EC_JACOBIAN in[3];
  in[0] = group->generator.raw;
  ec_GFp_mont_dbl(group, &in[1], &in[0]);
  ec_GFp_mont_add(group, &in[2], &in[1], &in[0]);
  EC_AFFINE out[3];
  ASSERT_TRUE(ec_jacobian_to_affine_batch(group, out, in, 3));
  for (int i = 0; i < 3; i++) {
    EC_AFFINE single;
    ASSERT_TRUE(ec_jacobian_to_affine(group, &single, &in[i]));
    EXPECT_TRUE(ec_felem_equal(group, &out[i].X, &single.X)) << i;
    EXPECT_TRUE(ec_felem_equal(group, &out[i].Y, &single.Y)) << i;
  }
  EXPECT_TRUE(ec_jacobian_to_affine_batch(group, out, in, 0));
  in[1] = EC_JACOBIAN{};
  EXPECT_FALSE(ec_jacobian_to_affine_batch(group, out, in, 3));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_POINT_AT_INFINITY));
}

INSTANTIATE_TEST_SUITE_P(, QizLcEcPoint, testing::ValuesIn(kRepresentativeCurves), curve_name);

}  // namespace
