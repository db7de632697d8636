// The twins give identical words: the Karatsuba and schoolbook field
// products over 10,000 random and edge operand pairs (on every machine; on
// AArch64 the Karatsuba one partly on the vector unit), on AArch64 the
// plain and `_alt` doublings and variable-point multiplications, and the
// method's slots under the capability words that pick each twin.
#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/tests/p384_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace qiz_lc_p384_testing {
namespace {

// Both twins are called by name, or picked with the capability word set
// here, so the masked rounds skip.
class QizLcP384Twins : public kelvo::crypto::testing::NamedTwins {};

constexpr int kRounds = 10000;

// Edge words (0, all ones, a lone top bit, p's words) or random ones,
// reduced below p.
p384::Felem edge_biased(std::mt19937_64& rng) {
  p384::Felem out;
  for (int i = 0; i < 6; ++i) {
    switch (rng() % 5) {
      case 0:
        out.v[i] = 0;
        break;
      case 1:
        out.v[i] = ~0ull;
        break;
      case 2:
        out.v[i] = 1ull << 63;
        break;
      case 3:
        out.v[i] = p384::kP[i];
        break;
      default:
        out.v[i] = rng();
    }
  }
  return p384::subtract_if_not_below(out, 0, p384::kP);
}

bool same(const p384::Felem& a, const p384::Felem& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(QizLcP384Twins, KaratsubaAndSchoolbookFieldProductsAgree) {
  std::mt19937_64 rng(51);
  const p384::Felem p_minus_1 = p384::felem_sub(p384::Felem{}, p384::Felem{{1}});
  ASSERT_TRUE(same(p384::KaratsubaField::sqr(p_minus_1), p384::SchoolbookField::sqr(p_minus_1)));
  for (int i = 0; i < kRounds; ++i) {
    const p384::Felem a = edge_biased(rng), b = edge_biased(rng);
    ASSERT_TRUE(same(p384::KaratsubaField::mul(a, b), p384::SchoolbookField::mul(a, b))) << i;
    ASSERT_TRUE(same(p384::KaratsubaField::sqr(a), p384::SchoolbookField::sqr(a))) << i;
  }
}

#if defined(__aarch64__)
// The routines themselves; both twins instantiate one template over the
// field products compared above, so fewer inputs suffice for the
// multiplication.
TEST_F(QizLcP384Twins, PlainAndAltRoutinesAgree) {
  std::mt19937_64 rng(52);
  for (int i = 0; i < kRounds; ++i) {
    const p384::Felem a = edge_biased(rng), b = edge_biased(rng);
    Words plain, alt;
    p384::p384_felem_mont_mul(plain.data(), a.v, b.v);
    p384::p384_felem_mont_mul_alt(alt.data(), a.v, b.v);
    ASSERT_EQ(plain, alt) << i;
    p384::p384_felem_mont_sqr(plain.data(), a.v);
    p384::p384_felem_mont_sqr_alt(alt.data(), a.v);
    ASSERT_EQ(plain, alt) << i;
  }
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng);
  for (int i = 0; i < 100; ++i) {
    ec::ec_GFp_mont_add(generic_p384(), &point, &point, &step);
    Point p = to_point(point);
    if (i % 25 == 0) {
      std::fill(p.begin() + 12, p.end(), 0);  // infinity now and then
    }
    Point plain, alt;
    p384::p384_jacobian_double(plain.data(), p.data());
    p384::p384_jacobian_double_alt(alt.data(), p.data());
    ASSERT_EQ(plain, alt) << i;
    if (i % 5 == 0) {
      const Words k = {rng(), rng(), rng(), rng(), rng(), rng()};
      p384::p384_jacobian_scalar_mul(plain.data(), k.data(), p.data());
      p384::p384_jacobian_scalar_mul_alt(alt.data(), k.data(), p.data());
      ASSERT_EQ(plain, alt) << i;
    }
  }
}
#endif

// Capability words that pick the portable, plain and `_alt` code.
TEST_F(QizLcP384Twins, MethodGivesTheSameWordsUnderEveryCapabilityWord) {
  const EC_GROUP* group = EC_group_p384();
  const std::uint32_t detected = OPENSSL_armcap;
  std::mt19937_64 rng(53);
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng), q = random_point(rng);
  for (int i = 0; i < 6; ++i) {
    ec::ec_GFp_mont_add(generic_p384(), &point, &point, &step);
    const EC_SCALAR k = i == 0 ? scalar_of(order_plus(0)) : random_scalar(group, rng);
    const EC_SCALAR k2 = random_scalar(group, rng);
    struct Results {
      EC_JACOBIAN mul, mul_base, mul_public, add, dbl;
      EC_FELEM x, y;
      std::uint64_t cmp;
    };
    Results first{}, other{};
    for (const std::uint32_t word : {0u, 0x1u, detected | 0x1000u}) {
      const kelvo::crypto::testing::ScopedArmcap armcap(word);
      Results r{};
      group->meth->mul(group, &r.mul, &point, &k);
      group->meth->mul_base(group, &r.mul_base, &k);
      group->meth->mul_public(group, &r.mul_public, &k, &point, &k2);
      group->meth->add(group, &r.add, &point, &q);
      group->meth->dbl(group, &r.dbl, &point);
      ASSERT_TRUE(group->meth->point_get_affine_coordinates(group, &point, &r.x, &r.y));
      r.cmp = static_cast<std::uint64_t>(group->meth->cmp_x_coordinate(group, &point, &k));
      (word == 0 ? first : other) = r;
      if (word != 0) {
        ASSERT_EQ(std::memcmp(&first, &other, sizeof first), 0) << i << " word " << word;
      }
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p384_testing
