// The twins give identical words: the Karatsuba and schoolbook field
// products over 10,000 random and edge operand pairs and over operands from
// p up (on every machine; on AArch64 the Karatsuba one partly on the vector
// unit), their two corrections around p, 2^384 and 2p, on AArch64 the plain
// and `_alt` doublings and variable-point multiplications, and the method's
// slots under the capability words that pick each twin.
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

// x - y modulo 2^384.
p384::Felem difference(const p384::Felem& x, const p384::Felem& y) {
  p384::Felem out;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    out.v[i] = qiz::lc::sbb(x.v[i], y.v[i], borrow);
  }
  return out;
}

bool fully_reduced(const p384::Felem& a) { return same(p384::subtract_if_not_below(a, 0, p384::kP), a); }

// The corrections on either side of p, 2^384 and 2p: the same fully reduced
// words below 2p; above it the plain one still reduces fully, the `_alt`
// one subtracts p once. K = 2^384 - p.
TEST_F(QizLcP384Twins, CorrectionsAroundTheirEdges) {
  const p384::Felem p = p384::load(p384::kP), k = p384::load(p384::p384_felem_one), one = {{1}},
                    ones = p384::load(kAllOnes.data());
  const p384::Felem p_minus_1 = difference(p, one), p_minus_k = difference(p, k), k_minus_1 = difference(k, one);
  struct Row {
    const char* value;
    p384::Unreduced v;
    p384::Felem plain, alt;
  };
  const Row rows[] = {
      {"0", {{}, 0}, {}, {}},        {"p - 1", {p_minus_1, 0}, p_minus_1, p_minus_1},
      {"p", {p, 0}, {}, {}},         {"2^384 - 1", {ones, 0}, k_minus_1, k_minus_1},
      {"2^384", {{}, 1}, k, k},      {"2p - 1", {difference(p_minus_k, one), 1}, p_minus_1, p_minus_1},
      {"2p", {p_minus_k, 1}, {}, p}, {"2^384 + p - 1", {p_minus_1, 1}, k_minus_1, ones},
  };
  for (const Row& row : rows) {
    EXPECT_TRUE(same(p384::plain_correction(row.v), row.plain)) << row.value;
    EXPECT_TRUE(same(p384::alt_correction(row.v), row.alt)) << row.value;
  }
}

// Operands at or above p whose product is below p 2^384, and all ones
// squared: the same fully reduced words from both products.
TEST_F(QizLcP384Twins, OperandsFromPUpGiveTheSameWords) {
  const p384::Felem p = p384::load(p384::kP), ones = p384::load(kAllOnes.data()), p_minus_1 = difference(p, {{1}});
  const p384::Felem p_plus_5 = {{p.v[0] + 5, p.v[1], p.v[2], p.v[3], p.v[4], p.v[5]}};
  struct Pair {
    p384::Felem a, b;
  };
  for (const Pair& c : {Pair{p, p_minus_1}, Pair{p, p}, Pair{p_plus_5, {{7}}}, Pair{ones, {{1}}}, Pair{ones, p_minus_1},
                        Pair{ones, ones}}) {
    const p384::Felem product = p384::SchoolbookField::mul(c.a, c.b);
    EXPECT_TRUE(fully_reduced(product));
    EXPECT_TRUE(same(p384::KaratsubaField::mul(c.a, c.b), product));
    const p384::Felem square = p384::SchoolbookField::sqr(c.a);
    EXPECT_TRUE(fully_reduced(square));
    EXPECT_TRUE(same(p384::KaratsubaField::sqr(c.a), square));
#if defined(__aarch64__)
    Words plain, alt;
    p384::p384_felem_mont_mul(plain.data(), c.a.v, c.b.v);
    p384::p384_felem_mont_mul_alt(alt.data(), c.a.v, c.b.v);
    EXPECT_EQ(plain, alt);
    p384::p384_felem_mont_sqr(plain.data(), c.a.v);
    p384::p384_felem_mont_sqr_alt(alt.data(), c.a.v);
    EXPECT_EQ(plain, alt);
#endif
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
