// The twins give identical words: the Karatsuba and schoolbook field
// products over 10,000 random and edge operand pairs (on every machine; on
// AArch64 the Karatsuba one partly on the vector unit), on AArch64 the
// plain and `_alt` products, doublings and variable-point multiplications,
// and the method's slots under the capability words that pick each twin.
#include <vector>

#include <gtest/gtest.h>
#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p521/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/tests/p521_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace qiz_lc_p521_testing {
namespace {

// Both twins are called by name, or picked with the capability word set
// here, so the masked rounds skip.
class QizLcP521Twins : public kelvo::crypto::testing::NamedTwins {};

constexpr int kRounds = 10000;

// Operands below 2^521 (p itself among them) whose words are edge words (0,
// all ones, a lone top bit, p's words) or random ones.
p521::Felem edge_biased(std::mt19937_64& rng) {
  p521::Felem out;
  for (int i = 0; i < 9; ++i) {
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
        out.v[i] = p521::kP[i];
        break;
      default:
        out.v[i] = rng();
    }
  }
  out.v[8] &= p521::kTopMask;
  return out;
}

// Whole operands at the ends of the ranges: 0, 1, p - 1, p, 2^512 - 1
// (every digit of the low 512 bits full, word 8 empty), 2^520 and a full
// word 8 above an empty low part.
std::vector<p521::Felem> edge_operands() {
  p521::Felem p_minus_1 = p521::load(p521::kP), low_full{}, top_bit{}, top_full{};
  p_minus_1.v[0] -= 1;
  for (int i = 0; i < 8; ++i) {
    low_full.v[i] = ~0ull;
  }
  top_bit.v[8] = 0x100;
  top_full.v[8] = 0x1ff;
  return {p521::Felem{}, p521::Felem{{1}}, p_minus_1, p521::load(p521::kP), low_full, top_bit, top_full};
}

bool same(const p521::Felem& a, const p521::Felem& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(QizLcP521Twins, KaratsubaAndSchoolbookFieldProductsAgree) {
  const std::vector<p521::Felem> edges = edge_operands();
  for (const p521::Felem& a : edges) {
    for (const p521::Felem& b : edges) {
      ASSERT_TRUE(same(p521::KaratsubaField::mul(a, b), p521::SchoolbookField::mul(a, b)));
    }
    ASSERT_TRUE(same(p521::KaratsubaField::sqr(a), p521::SchoolbookField::sqr(a)));
  }
  std::mt19937_64 rng(61);
  for (int i = 0; i < kRounds; ++i) {
    const p521::Felem a = edge_biased(rng), b = edge_biased(rng);
    ASSERT_TRUE(same(p521::KaratsubaField::mul(a, b), p521::SchoolbookField::mul(a, b))) << i;
    ASSERT_TRUE(same(p521::KaratsubaField::sqr(a), p521::SchoolbookField::sqr(a))) << i;
  }
}

#if defined(__aarch64__)
// The routines themselves; both twins instantiate one template over the
// field products compared above, so fewer inputs suffice for the point
// routines.
TEST_F(QizLcP521Twins, PlainAndAltRoutinesAgree) {
  std::mt19937_64 rng(62);
  for (int i = 0; i < kRounds; ++i) {
    const p521::Felem a = edge_biased(rng), b = edge_biased(rng);
    Words plain, alt;
    p521::p521_felem_mul(plain.data(), a.v, b.v);
    p521::p521_felem_mul_alt(alt.data(), a.v, b.v);
    ASSERT_EQ(plain, alt) << i;
    p521::p521_felem_sqr(plain.data(), a.v);
    p521::p521_felem_sqr_alt(alt.data(), a.v);
    ASSERT_EQ(plain, alt) << i;
  }
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng);
  for (int i = 0; i < 100; ++i) {
    ec::ec_GFp_mont_add(generic_p521(), &point, &point, &step);
    Point p = to_point(point);
    if (i % 25 == 0) {
      std::fill(p.begin() + 18, p.end(), 0);  // infinity now and then
    }
    Point plain, alt;
    p521::p521_jacobian_double(plain.data(), p.data());
    p521::p521_jacobian_double_alt(alt.data(), p.data());
    ASSERT_EQ(plain, alt) << i;
  }
}

// The scalar edges (the sign step, windows of digits -16 and 15, values
// above n) and unreduced coordinates, then random scalars.
TEST_F(QizLcP521Twins, PlainAndAltScalarMultiplicationsAgree) {
  std::mt19937_64 rng(63);
  Words two_520_minus_1 = kAllOnes, two_515{};
  two_520_minus_1[8] = 0xff;
  two_515[8] = 1ull << 3;
  std::vector<Words> scalars = {Words{},       Words{1},        order_plus(0), order_minus_words(1),
                                order_plus(1), two_520_minus_1, two_515,       kAllOnes};
  for (int i = 0; i < 8; ++i) {
    scalars.push_back({rng(), rng(), rng(), rng(), rng(), rng(), rng(), rng(), rng() & 0x1ff});
  }
  const Point p = to_point(random_point(rng));
  Point unreduced = p;
  std::fill(unreduced.begin(), unreduced.begin() + 9, ~0ull);
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const Point& in = i % 4 == 3 ? unreduced : p;
    Point plain, alt;
    p521::p521_jacobian_scalar_mul(plain.data(), scalars[i].data(), in.data());
    p521::p521_jacobian_scalar_mul_alt(alt.data(), scalars[i].data(), in.data());
    ASSERT_EQ(plain, alt) << i;
  }
}
#endif

// Capability words that pick the portable, plain and `_alt` code.
TEST_F(QizLcP521Twins, MethodGivesTheSameWordsUnderEveryCapabilityWord) {
  const EC_GROUP* group = EC_group_p521();
  const std::uint32_t detected = OPENSSL_armcap;
  std::mt19937_64 rng(64);
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng);
  const EC_JACOBIAN q = to_plain(random_point(rng));
  for (int i = 0; i < 4; ++i) {
    ec::ec_GFp_mont_add(generic_p521(), &point, &point, &step);
    const EC_JACOBIAN p = to_plain(point);
    const EC_SCALAR k = i == 0 ? scalar_of(order_minus_words(1)) : random_scalar(group, rng);
    const EC_SCALAR k2 = random_scalar(group, rng);
    struct Results {
      EC_JACOBIAN mul, mul_base, mul_public, add, dbl;
      EC_FELEM x, y, product, square;
    };
    Results first{};
    for (const std::uint32_t word : {0u, 0x1u, detected | 0x1000u}) {
      const kelvo::crypto::testing::ScopedArmcap armcap(word);
      Results r{};
      group->meth->mul(group, &r.mul, &p, &k);
      group->meth->mul_base(group, &r.mul_base, &k);
      group->meth->mul_public(group, &r.mul_public, &k, &p, &k2);
      group->meth->add(group, &r.add, &p, &q);
      group->meth->dbl(group, &r.dbl, &p);
      ASSERT_TRUE(group->meth->point_get_affine_coordinates(group, &p, &r.x, &r.y));
      group->meth->felem_mul(group, &r.product, &p.X, &q.Y);
      group->meth->felem_sqr(group, &r.square, &p.Z);
      if (word == 0) {
        first = r;
      } else {
        ASSERT_EQ(std::memcmp(&first, &r, sizeof first), 0) << i << " word " << word;
      }
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p521_testing
