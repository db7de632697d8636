// The P-256 method against the generic method on the same curve: the edge
// cases of each slot, a differential over random inputs per slot, and every
// entry of the fixed-base table.

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p256/tests/p256_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p256_testing {
namespace {

const EC_GROUP* fast() { return EC_group_p256(); }

const EC_SCALAR kZeroScalar{};
const EC_JACOBIAN kAllZeroPoint{};

bool same_affine(const EC_JACOBIAN& a, const EC_JACOBIAN& b) { return same_point(generic_p256(), a, b); }

EC_JACOBIAN mul_base(const EC_SCALAR& k) {
  EC_JACOBIAN r{};
  fast()->meth->mul_base(fast(), &r, &k);
  return r;
}

TEST(QizLcP256, UsesItsOwnMethod) {
  EXPECT_EQ(fast()->meth, ec::EC_GFp_nistz256_method());
  EXPECT_NE(generic_p256()->meth, fast()->meth);
}

TEST(QizLcP256, FixedBaseEdges) {
  const EC_JACOBIAN zero = mul_base(EC_SCALAR{});
  EXPECT_EQ(std::memcmp(&zero, &kAllZeroPoint, sizeof zero), 0);
  EXPECT_TRUE(is_infinity(generic_p256(), mul_base(scalar_of(order_plus(0)))));
  const EC_JACOBIAN& g = generic_p256()->generator.raw;
  for (const Words& k : {order_plus(1), kAllOnes, order_minus_words(1), Words{1, 0, 0, 0}}) {
    EXPECT_TRUE(same_affine(mul_base(scalar_of(k)), reference_mul(generic_p256(), g, reduced(k))));
  }
}

TEST(QizLcP256, PublicDoubleMultiplicationEdges) {
  std::mt19937_64 rng(21);
  const EC_JACOBIAN& g = generic_p256()->generator.raw;
  const EC_JACOBIAN p = random_point(rng);
  EC_JACOBIAN r;
  fast()->meth->mul_public(fast(), &r, &kZeroScalar, &p, &kZeroScalar);
  EXPECT_TRUE(is_infinity(generic_p256(), r));
  const EC_SCALAR k = random_scalar(generic_p256(), rng);
  const EC_SCALAR n_minus_k = [&] {
    EC_SCALAR out{};
    qiz::lc::bn::bn_sub_words(out.words, p256::kOrder, k.words, 4);
    return out;
  }();
  fast()->meth->mul_public(fast(), &r, &k, &g, &n_minus_k);
  EXPECT_TRUE(is_infinity(generic_p256(), r));
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  fast()->meth->mul_public(fast(), &r, &k, &inf, &n_minus_k);
  EXPECT_TRUE(same_affine(r, reference_mul(generic_p256(), g, k)));
}

TEST(QizLcP256, AffineConversionEdges) {
  std::mt19937_64 rng(22);
  const EC_JACOBIAN p = random_point(rng);
  EC_FELEM want_x, want_y, x, y;
  ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic_p256(), &p, &want_x, &want_y));
  const EC_FELEM untouched = {{7}};
  x = y = untouched;
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, nullptr));
  EXPECT_TRUE(ec::ec_felem_equal(fast(), &x, &want_x));
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, &y));
  EXPECT_TRUE(ec::ec_felem_equal(fast(), &y, &want_y));

  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  x = y = untouched;
  ERR_clear_error();
  EXPECT_FALSE(fast()->meth->point_get_affine_coordinates(fast(), &inf, &x, &y));
  EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), ERR_LIB_EC);
  EXPECT_EQ(ERR_GET_REASON(take_error()), EC_R_POINT_AT_INFINITY);
  EXPECT_EQ(std::memcmp(&x, &untouched, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
}

// A curve point whose affine x lies in [n, p): x = n + i for the first i
// with x^3 - 3x + b a square; y from the (p + 1) / 4 power.
EC_JACOBIAN point_with_x_above_order(Words* x_plain) {
  const EC_GROUP* group = generic_p256();
  static constexpr Words kSqrtExponent = {0x0000000000000000, 0x0000000040000000, 0x4000000000000000,
                                          0x3fffffffc0000000};
  for (std::uint64_t i = 0;; ++i) {
    *x_plain = order_plus(i);
    EC_FELEM x{}, rhs, t, y, y2;
    std::memcpy(x.words, x_plain->data(), 32);
    qiz::lc::bn::bn_to_montgomery_small(x.words, x.words, 4, &group->field);
    ec::ec_GFp_mont_felem_sqr(group, &t, &x);
    ec::ec_felem_add(group, &t, &t, &group->a);
    ec::ec_GFp_mont_felem_mul(group, &rhs, &t, &x);
    ec::ec_felem_add(group, &rhs, &rhs, &group->b);
    ec::ec_GFp_mont_felem_exp(group, &y, &rhs, kSqrtExponent.data(), 4);
    ec::ec_GFp_mont_felem_sqr(group, &y2, &y);
    if (ec::ec_felem_equal(group, &y2, &rhs)) {
      EC_JACOBIAN p{x, y, *ec::ec_felem_one(group)};
      // Rescaled: X Z^2 and Y Z^3 with Z = 2.
      ec::ec_felem_add(group, &p.Z, &p.Z, &p.Z);
      ec::ec_GFp_mont_felem_mul(group, &p.X, &p.X, &p.Z);
      ec::ec_GFp_mont_felem_mul(group, &p.X, &p.X, &p.Z);
      ec::ec_GFp_mont_felem_mul(group, &p.Y, &p.Y, &p.Z);
      ec::ec_GFp_mont_felem_mul(group, &p.Y, &p.Y, &p.Z);
      ec::ec_GFp_mont_felem_mul(group, &p.Y, &p.Y, &p.Z);
      return p;
    }
  }
}

TEST(QizLcP256, XCoordinateComparisonAboveTheOrder) {
  Words x;
  const EC_JACOBIAN p = point_with_x_above_order(&x);
  ASSERT_TRUE(ec::ec_GFp_simple_is_on_curve(generic_p256(), &p));
  const Words r = {x[0] - p256::kOrder[0], 0, 0, 0};  // x - n, small
  ASSERT_EQ(x, order_plus(r[0]));
  struct Case {
    Words r;
    int want;
  };
  for (const Case& c : {Case{r, 1}, Case{Words{r[0] + 1, 0, 0, 0}, 0}, Case{order_minus_words(1), 0}}) {
    const EC_SCALAR rs = scalar_of(c.r);
    EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &rs), c.want);
    EXPECT_EQ(ec::ec_GFp_mont_cmp_x_coordinate(generic_p256(), &p, &rs), c.want);
  }
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  const EC_SCALAR rs = scalar_of(r);
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &inf, &rs), 0);
}

// For x below n, r = x + 2^256 - n is below n and r + n carries out to x:
// the carry alone must refuse it.
TEST(QizLcP256, XCoordinateComparisonRefusesACarry) {
  std::mt19937_64 rng(23);
  const EC_JACOBIAN p = random_point(rng);
  EC_FELEM x;
  ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic_p256(), &p, &x, nullptr));
  EC_SCALAR r{};
  qiz::lc::bn::bn_from_montgomery_small(r.words, 4, x.words, 4, &generic_p256()->field);
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &r), 1);
  const Words two_256_minus_n = {~p256::kOrder[0] + 1, ~p256::kOrder[1], ~p256::kOrder[2], ~p256::kOrder[3]};
  ASSERT_EQ(qiz::lc::bn::bn_add_words(r.words, r.words, two_256_minus_n.data(), 4), 0u);
  ASSERT_TRUE(qiz::lc::bn::bn_less_than_words(r.words, p256::kOrder, 4));
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &r), 0);
  EXPECT_EQ(ec::ec_GFp_mont_cmp_x_coordinate(generic_p256(), &p, &r), 0);
}

TEST(QizLcP256, ScalarInverseEdges) {
  const EC_SCALAR one_mont = scalar_of(Words{0x0c46353d039cdaaf, 0x4319055258e8617b, 0, 0x00000000ffffffff});
  EC_SCALAR out;
  fast()->meth->scalar_inv0_montgomery(fast(), &out, &kZeroScalar);
  EXPECT_EQ(std::memcmp(&out, &kZeroScalar, sizeof out), 0);
  EC_SCALAR in_place = one_mont;
  fast()->meth->scalar_inv0_montgomery(fast(), &in_place, &in_place);
  EXPECT_EQ(std::memcmp(in_place.words, one_mont.words, 32), 0);

  const EC_SCALAR sentinel = {{9, 9, 9, 9}};
  out = sentinel;
  EXPECT_EQ(fast()->meth->scalar_to_montgomery_inv_vartime(fast(), &out, &kZeroScalar), 0);
  EXPECT_EQ(std::memcmp(&out, &sentinel, sizeof out), 0);
  const EC_SCALAR one = small_scalar(1);
  ASSERT_EQ(fast()->meth->scalar_to_montgomery_inv_vartime(fast(), &out, &one), 1);
  EXPECT_EQ(std::memcmp(out.words, one_mont.words, 32), 0);
}

// The slots compared with the generic method, 1,000 random inputs each.
enum class Slot { kAffine, kAdd, kDbl, kMul, kMulBase, kMulPublic, kInv0, kInvVartime, kCmpX };

struct SlotCase {
  const char* name;
  Slot slot;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// Each slot's inputs in shards that CTest runs side by side (emulation is slow).
constexpr int kShards = 8;
class QizLcP256Differential : public testing::TestWithParam<std::tuple<SlotCase, int>> {
 protected:
  // Under the emulator every mask with Advanced SIMD picks the same twin as
  // the processor's own bits, which the unmasked run already compares; mask 0
  // still runs for the portable twin.
  void SetUp() override {
    if (kelvo::crypto::testing::armcap_mask_nonzero()) {
      GTEST_SKIP() << "this mask picks the twin the unmasked run compares";
    }
  }
};

constexpr int kRandomInputs = 1000;

EC_JACOBIAN walk(const EC_JACOBIAN& p, const EC_JACOBIAN& step, std::mt19937_64& rng) {
  const EC_GROUP* group = generic_p256();
  EC_JACOBIAN out;
  ec::ec_GFp_mont_add(group, &out, &p, &step);
  return rescaled(out, rng);
}

TEST_P(QizLcP256Differential, AgreesWithTheGenericMethod) {
  const EC_GROUP* generic = generic_p256();
  const auto [slot, shard] = GetParam();
  std::mt19937_64 rng(30 + 10 * static_cast<int>(slot.slot) + shard);
  // Random points by a walk: each step adds a random point and rescales Z.
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN p = random_point(rng), q = random_point(rng);
  for (int i = 0; i < kRandomInputs / kShards; ++i) {
    p = walk(p, step, rng);
    q = walk(q, p, rng);
    const EC_SCALAR k = random_scalar(generic, rng), k2 = random_scalar(generic, rng);
    EC_JACOBIAN got, want;
    switch (slot.slot) {
      case Slot::kAffine: {
        EC_FELEM x, y, wx, wy;
        ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, &y));
        ASSERT_TRUE(generic->meth->point_get_affine_coordinates(generic, &p, &wx, &wy));
        ASSERT_TRUE(ec::ec_felem_equal(generic, &x, &wx) && ec::ec_felem_equal(generic, &y, &wy)) << i;
        continue;
      }
      case Slot::kAdd:
        fast()->meth->add(fast(), &got, &p, &q);
        generic->meth->add(generic, &want, &p, &q);
        break;
      case Slot::kDbl:
        fast()->meth->dbl(fast(), &got, &p);
        generic->meth->dbl(generic, &want, &p);
        break;
      case Slot::kMul:
        fast()->meth->mul(fast(), &got, &p, &k);
        generic->meth->mul(generic, &want, &p, &k);
        break;
      case Slot::kMulBase:
        fast()->meth->mul_base(fast(), &got, &k);
        generic->meth->mul_base(generic, &want, &k);
        break;
      case Slot::kMulPublic:
        fast()->meth->mul_public(fast(), &got, &k, &p, &k2);
        ASSERT_TRUE(ec::ec_point_mul_scalar_public(generic, &want, &k, &p, &k2));
        break;
      case Slot::kInv0:
      case Slot::kInvVartime: {
        EC_SCALAR a, b;
        const bool vartime = slot.slot == Slot::kInvVartime;
        if (vartime) {
          ASSERT_TRUE(fast()->meth->scalar_to_montgomery_inv_vartime(fast(), &a, &k));
          ASSERT_TRUE(generic->meth->scalar_to_montgomery_inv_vartime(generic, &b, &k));
        } else {
          fast()->meth->scalar_inv0_montgomery(fast(), &a, &k);
          generic->meth->scalar_inv0_montgomery(generic, &b, &k);
        }
        ASSERT_EQ(std::memcmp(a.words, b.words, 32), 0) << i;
        continue;
      }
      case Slot::kCmpX: {
        EC_SCALAR x_mod_n;
        ASSERT_TRUE(ec::ec_get_x_coordinate_as_scalar(generic, &x_mod_n, &p));
        ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &x_mod_n), 1) << i;
        ASSERT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &k),
                  generic->meth->cmp_x_coordinate(generic, &p, &k)) << i;
        continue;
      }
    }
    ASSERT_TRUE(same_affine(got, want)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , QizLcP256Differential,
    testing::Combine(testing::Values(SlotCase{"GetAffine", Slot::kAffine}, SlotCase{"Add", Slot::kAdd},
                                     SlotCase{"Dbl", Slot::kDbl}, SlotCase{"Mul", Slot::kMul},
                                     SlotCase{"MulBase", Slot::kMulBase}, SlotCase{"MulPublic", Slot::kMulPublic},
                                     SlotCase{"ScalarInv0", Slot::kInv0},
                                     SlotCase{"ScalarInvVartime", Slot::kInvVartime}, SlotCase{"CmpX", Slot::kCmpX}),
                     testing::Range(0, kShards)),
    [](const testing::TestParamInfo<std::tuple<SlotCase, int>>& info) {
      return std::string(std::get<0>(info.param).name) + std::to_string(std::get<1>(info.param));
    });

TEST(QizLcP256, EveryBaseTableEntry) {
  const EC_GROUP* generic = generic_p256();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p256::ecp_nistz256_base_table) % 4096, 0u);
  EXPECT_EQ(sizeof(p256::P256_POINT_AFFINE) * 64 * p256::kBaseSubTables, 151552u);
  EC_JACOBIAN base = generic->generator.raw;
  for (int i = 0; i < p256::kBaseSubTables; ++i) {
    EC_JACOBIAN multiples[64];
    multiples[0] = base;
    for (int j = 1; j < 64; ++j) {
      ec::ec_GFp_mont_add(generic, &multiples[j], &multiples[j - 1], &base);
    }
    EC_AFFINE affine[64];
    ASSERT_TRUE(ec::ec_jacobian_to_affine_batch(generic, affine, multiples, 64));
    for (int j = 0; j < 64; ++j) {
      const p256::P256_POINT_AFFINE& entry = p256::ecp_nistz256_base_table[64 * i + j];
      ASSERT_EQ(std::memcmp(entry.X, affine[j].X.words, 32), 0) << i << " " << j;
      ASSERT_EQ(std::memcmp(entry.Y, affine[j].Y.words, 32), 0) << i << " " << j;
    }
    for (int d = 0; d < 7; ++d) {
      ec::ec_GFp_mont_dbl(generic, &base, &base);
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p256_testing
