// The P-224 method against the generic method on the same curve (kept in
// Montgomery form there): the field slots, the affine conversion, the
// additions, the three multiplications with their edge scalars, and every
// entry of the comb table.
#include <cstring>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/p224_internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ec/tests/ec_testing.hpp"

namespace {

using namespace qiz_lc_ec_testing;
namespace ec = qiz::lc::ec;
namespace bn = qiz::lc::bn;

const EC_GROUP* fast() { return EC_group_p224(); }

const EC_GROUP* generic() {
  static const GenericMethodGroup group(EC_group_p224());
  return group.get();
}

EC_FELEM to_plain(const EC_FELEM& mont) {
  EC_FELEM out{};
  bn::bn_from_montgomery_small(out.words, 4, mont.words, 4, &generic()->field);
  return out;
}

EC_FELEM to_mont(const EC_FELEM& plain) {
  EC_FELEM out{};
  bn::bn_to_montgomery_small(out.words, plain.words, 4, &generic()->field);
  return out;
}

EC_JACOBIAN to_plain(const EC_JACOBIAN& p) { return {to_plain(p.X), to_plain(p.Y), to_plain(p.Z)}; }
EC_JACOBIAN to_mont(const EC_JACOBIAN& p) { return {to_mont(p.X), to_mont(p.Y), to_mont(p.Z)}; }

// A method result (plain) against a generic one (Montgomery).
bool same(const EC_JACOBIAN& plain, const EC_JACOBIAN& mont) { return same_point(generic(), to_mont(plain), mont); }

// k G on the generic method with Z scaled by a random factor.
EC_JACOBIAN random_point(std::mt19937_64& rng) {
  EC_JACOBIAN p;
  const EC_SCALAR k = random_scalar(generic(), rng);
  ec::ec_GFp_mont_mul_base(generic(), &p, &k);
  EC_FELEM z{}, z2, z3;
  z.words[0] = rng();
  z.words[1] = rng();
  ec::ec_GFp_mont_felem_sqr(generic(), &z2, &z);
  ec::ec_GFp_mont_felem_mul(generic(), &z3, &z2, &z);
  ec::ec_GFp_mont_felem_mul(generic(), &p.X, &p.X, &z2);
  ec::ec_GFp_mont_felem_mul(generic(), &p.Y, &p.Y, &z3);
  ec::ec_GFp_mont_felem_mul(generic(), &p.Z, &p.Z, &z);
  return p;
}

TEST(QizLcP224, GroupIsPlainOnItsOwnMethod) {
  EXPECT_EQ(fast()->meth, ec::EC_GFp_nistp224_method());
  const EC_FELEM one = {{1}};
  EXPECT_EQ(std::memcmp(ec::ec_felem_one(fast()), &one, sizeof one), 0);
  const EC_FELEM p_minus_3 = {{0xfffffffffffffffe, 0xfffffffeffffffff, ~0ull, 0xffffffff}};
  EXPECT_EQ(std::memcmp(&fast()->a, &p_minus_3, sizeof p_minus_3), 0);
  EXPECT_TRUE(same(fast()->generator.raw, generic()->generator.raw));
}

TEST(QizLcP224, FieldSlots) {
  const EC_FELEM p_minus_1 = {{0, 0xffffffff00000000, ~0ull, 0xffffffff}}, one = {{1}};
  EC_FELEM r;
  fast()->meth->felem_mul(fast(), &r, &p_minus_1, &p_minus_1);
  EXPECT_EQ(std::memcmp(&r, &one, sizeof r), 0);
  fast()->meth->felem_sqr(fast(), &r, &p_minus_1);
  EXPECT_EQ(std::memcmp(&r, &one, sizeof r), 0);
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20; ++i) {
    const EC_JACOBIAN p = random_point(rng);
    const EC_JACOBIAN plain = to_plain(p);
    EC_FELEM got, want;
    fast()->meth->felem_mul(fast(), &got, &plain.X, &plain.Y);
    ec::ec_GFp_mont_felem_mul(generic(), &want, &p.X, &p.Y);
    EC_FELEM want_plain = to_plain(want);
    ASSERT_EQ(std::memcmp(&got, &want_plain, sizeof got), 0) << i;
    fast()->meth->felem_sqr(fast(), &got, &got);
    ec::ec_GFp_mont_felem_sqr(generic(), &want, &want);
    want_plain = to_plain(want);
    ASSERT_EQ(std::memcmp(&got, &want_plain, sizeof got), 0) << i;
  }
}

TEST(QizLcP224, AffineConversion) {
  std::mt19937_64 rng(2);
  const EC_JACOBIAN pm = random_point(rng), p = to_plain(pm);
  EC_FELEM want_x, want_y;
  ASSERT_TRUE(ec::ec_GFp_mont_point_get_affine_coordinates(generic(), &pm, &want_x, &want_y));
  want_x = to_plain(want_x);
  want_y = to_plain(want_y);
  const EC_FELEM untouched = {{7, 7, 7, 7, 7, 7, 7, 7, 7}};
  EC_FELEM x = untouched, y = untouched;
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, &x, nullptr));
  EXPECT_EQ(std::memcmp(&x, &want_x, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
  ASSERT_TRUE(fast()->meth->point_get_affine_coordinates(fast(), &p, nullptr, &y));
  EXPECT_EQ(std::memcmp(&y, &want_y, sizeof y), 0);

  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  x = y = untouched;
  ERR_clear_error();
  EXPECT_FALSE(fast()->meth->point_get_affine_coordinates(fast(), &inf, &x, &y));
  EXPECT_EQ(take_error(), ERR_PACK(ERR_LIB_EC, EC_R_POINT_AT_INFINITY));
  EXPECT_EQ(std::memcmp(&x, &untouched, sizeof x), 0);
  EXPECT_EQ(std::memcmp(&y, &untouched, sizeof y), 0);
}

TEST(QizLcP224, Additions) {
  std::mt19937_64 rng(3);
  const EC_JACOBIAN pm = random_point(rng), qm = random_point(rng), p = to_plain(pm), q = to_plain(qm);
  EC_JACOBIAN sum, twice, want;
  fast()->meth->add(fast(), &sum, &p, &p);
  fast()->meth->dbl(fast(), &twice, &p);
  ec::ec_GFp_mont_dbl(generic(), &want, &pm);
  EXPECT_TRUE(same(sum, want));
  EXPECT_TRUE(same(twice, want));
  fast()->meth->add(fast(), &sum, &p, &q);
  ec::ec_GFp_mont_add(generic(), &want, &pm, &qm);
  EXPECT_TRUE(same(sum, want));
  EC_JACOBIAN minus_p = p;
  ec::ec_jacobian_neg(fast(), &minus_p);
  fast()->meth->add(fast(), &sum, &p, &minus_p);
  EXPECT_TRUE(is_infinity(fast(), sum));
  EC_JACOBIAN inf = p;
  inf.Z = EC_FELEM{};
  fast()->meth->add(fast(), &sum, &inf, &q);
  EXPECT_TRUE(same(sum, qm));
  fast()->meth->add(fast(), &sum, &q, &inf);
  EXPECT_TRUE(same(sum, qm));
}

TEST(QizLcP224, Multiplications) {
  std::mt19937_64 rng(4);
  const EC_JACOBIAN pm = random_point(rng), p = to_plain(pm);
  const EC_GROUP* g = generic();
  EC_JACOBIAN got, want;
  for (const EC_SCALAR& k : {small_scalar(0), small_scalar(1), order_minus(g, 1), random_scalar(g, rng)}) {
    fast()->meth->mul(fast(), &got, &p, &k);
    EXPECT_TRUE(same(got, reference_mul(g, pm, k)));
  }
  for (const EC_SCALAR& k : {power_of_two(0), power_of_two(27), power_of_two(28), power_of_two(223), order_minus(g, 1),
                             random_scalar(g, rng)}) {
    fast()->meth->mul_base(fast(), &got, &k);
    EXPECT_TRUE(same(got, reference_mul(g, g->generator.raw, k)));
  }
  for (int i = 0; i < 4; ++i) {
    const EC_SCALAR a = random_scalar(g, rng), b = random_scalar(g, rng);
    EC_JACOBIAN ag, bp;
    fast()->meth->mul_base(fast(), &ag, &a);
    fast()->meth->mul(fast(), &bp, &p, &b);
    fast()->meth->add(fast(), &want, &ag, &bp);
    fast()->meth->mul_public(fast(), &got, &a, &p, &b);
    EXPECT_TRUE(same_point(fast(), got, want));
    EC_JACOBIAN generic_want;
    ASSERT_TRUE(ec::ec_point_mul_scalar_public(g, &generic_want, &a, &pm, &b));
    EXPECT_TRUE(same(got, generic_want));
  }
}

TEST(QizLcP224, ComparesXCoordinates) {
  std::mt19937_64 rng(5);
  const EC_JACOBIAN pm = random_point(rng), p = to_plain(pm);
  EC_SCALAR r;
  ASSERT_TRUE(ec::ec_get_x_coordinate_as_scalar(generic(), &r, &pm));
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &r), 1);
  r.words[0] ^= 1;
  EXPECT_EQ(fast()->meth->cmp_x_coordinate(fast(), &p, &r), 0);
}

TEST(QizLcP224, EveryCombEntry) {
  const EC_GROUP* g = generic();
  for (int t = 0; t < 2; ++t) {
    for (int index = 0; index < 16; ++index) {
      EC_SCALAR k{};
      for (int b = 0; b < 4; ++b) {
        if ((index >> b) & 1) {
          const int bit = 56 * b + 28 * t;
          k.words[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
      }
      const ec::p224_felem* entry = ec::p224_g_pre_comp[t][index];
      // Limbs back to the plain words of a Jacobian point.
      const auto words = [](const ec::p224_felem limbs) {
        EC_FELEM out{};
        out.words[0] = limbs[0] | limbs[1] << 56;
        out.words[1] = limbs[1] >> 8 | limbs[2] << 48;
        out.words[2] = limbs[2] >> 16 | limbs[3] << 40;
        out.words[3] = limbs[3] >> 24;
        return out;
      };
      const EC_JACOBIAN stored = {words(entry[0]), words(entry[1]), words(entry[2])};
      if (index == 0) {
        const EC_JACOBIAN all_zero{};
        EXPECT_EQ(std::memcmp(&stored, &all_zero, sizeof stored), 0);
        continue;
      }
      const EC_FELEM one = {{1}};
      EXPECT_EQ(std::memcmp(&stored.Z, &one, sizeof one), 0) << t << " " << index;
      EXPECT_TRUE(same(stored, reference_mul(g, g->generator.raw, k))) << t << " " << index;
    }
  }
}

}  // namespace
