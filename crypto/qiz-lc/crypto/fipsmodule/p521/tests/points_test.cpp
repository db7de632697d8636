// The doubling, the multiplication's private addition, the variable-point
// multiplication and the shared fixed-base code on the P-521 table, against
// the generic method, with the infinity, sign-step and digit edge cases.
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p521/jacobian_mul.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p521/tests/p521_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p521_testing {
namespace {

// The twins are called by name: the masked rounds change nothing here.
class QizLcP521Points : public kelvo::crypto::testing::NamedTwins {};

// Clears words 18 to 26 only, so X and Y keep their values. The result is an infinity that can be
// recognised by Z alone, unlike the all-zero point.
Point with_zero_z(Point p) {
  std::fill(p.begin() + 18, p.end(), 0);
  return p;
}

// Compares eight random points with the generic doubling as affine points, since the two methods
// may scale their results differently.
TEST_F(QizLcP521Points, Doubling) {
  std::mt19937_64 rng(13);
  const EC_GROUP* group = generic_p521();
  for (int i = 0; i < 8; ++i) {
    const EC_JACOBIAN pj = random_point(rng);
    const Point p = to_point(pj);
    Point apart, in_place = p;
    p521::p521_jacobian_double_alt(apart.data(), p.data());
    p521::p521_jacobian_double_alt(in_place.data(), in_place.data());
    EC_JACOBIAN want;
    ec::ec_GFp_mont_dbl(group, &want, &pj);
    EXPECT_TRUE(same_affine(apart, want));
    // Output over input must give the very same 27 words as separate buffers, so the routine may
    // not read a coordinate after overwriting it.
    EXPECT_EQ(in_place, apart);
    // The formulas' own Z3 = 2 Y Z.
    EC_FELEM yz;
    // An affine comparison cannot tell which Z was chosen, so Z3 is built here in Montgomery form,
    // brought back to plain words and compared exactly. That also requires the routine to return Z
    // fully reduced.
    ec::ec_GFp_mont_felem_mul(group, &yz, &pj.Y, &pj.Z);
    ec::ec_felem_add(group, &yz, &yz, &yz);
    EXPECT_EQ(std::memcmp(apart.data() + 18, to_plain(yz).words, 72), 0);
  }
  Point inf = with_zero_z(to_point(random_point(rng)));
  p521::p521_jacobian_double_alt(inf.data(), inf.data());
  EXPECT_TRUE(z_is_zero(inf));
}

// The result starts uninitialised: the routine has to write all 27 words, also for scalars that
// give infinity.
Point scalar_mul(const Words& k, const Point& p) {
  Point r;
  p521::p521_jacobian_scalar_mul_alt(r.data(), k.data(), p.data());
  return r;
}

// Valid for i from 0 to 575. For example bit(515) sets bit 3 of word 8, as 515 = 8 * 64 + 3, and
// bit(520) sets 0x100 there.
Words bit(int i) {
  Words w{};
  w[i / 64] = 1ull << (i % 64);
  return w;
}

TEST_F(QizLcP521Points, VariablePointMultiplicationCases) {
  std::mt19937_64 rng(14);
  const EC_JACOBIAN pj = random_point(rng);
  const Point p = to_point(pj);
  // The scalars 0 and n must give all 27 words zero, not merely a zero Z. For an infinite input,
  // below, just Z is checked.
  EXPECT_EQ(scalar_mul(Words{}, p), Point{});
  EXPECT_EQ(scalar_mul(order_plus(0), p), Point{});
  EXPECT_TRUE(z_is_zero(scalar_mul(Words{5, 6, 7}, with_zero_z(p))));
  EXPECT_TRUE(same_affine(scalar_mul(Words{1}, p), pj));
  // n - 1 has bit 520 set: the sign step negates the point.
  EXPECT_TRUE(same_affine(scalar_mul(order_minus_words(1), p), negated(pj)));
  // n + 1 is not reduced by the caller, yet must act as 1.
  EXPECT_TRUE(same_affine(scalar_mul(order_plus(1), p), pj));
  // Eight full words and 0xff make 512 + 8 = 520 set bits, the largest scalar with bit 520 clear.
  const Words two_520_minus_1 = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, 0xff};
  Words random_top_set, random_top_clear;
  for (int i = 0; i < 9; ++i) {
    random_top_set[i] = random_top_clear[i] = rng();
  }
  // Keeps the low eight bits of word 8 and then forces bit 520, so this scalar lies from 2^520 up
  // to 2^521 - 1. Its partner stays below 2^520, which puts random scalars on both sides of the
  // sign step.
  random_top_set[8] = 0x100 | (random_top_set[8] & 0xff);
  random_top_clear[8] &= 0xff;
  for (const Words& k : {kAllOnes, two_520_minus_1, bit(515), bit(520), random_top_set, random_top_clear}) {
    // Some of these scalars exceed n, so the reference gets the value mod n while the routine gets
    // the raw words.
    EXPECT_TRUE(same_affine(scalar_mul(k, p), reference_mul(generic_p521(), pj, reduced(k))));
  }
  // Coordinates are reduced first: Y + p for Y, and all 576 bits set for
  // X, whose residue is 2^55 - 1.
  Point y_plus_p = p, x_all_ones = p, x_residue = p;
  std::uint64_t carry = 0;
  for (int i = 0; i < 9; ++i) {
    // The carry runs through all nine words. None is lost at the end, because both terms are below
    // 2^521 and their sum fits easily in 576 bits.
    y_plus_p[9 + i] = qiz::lc::adc(p[9 + i], p521::kP[i], carry);
  }
  std::fill(x_all_ones.begin(), x_all_ones.begin() + 9, ~0ull);
  std::fill(x_residue.begin(), x_residue.begin() + 9, 0);
  // Modulo p, 2^521 is 1, so 2^576 - 1 = 2^55 * 2^521 - 1 becomes 2^55 - 1. A point with a
  // replaced X need not lie on the curve, so the two outputs are compared with each other and not
  // with the reference.
  x_residue[0] = (1ull << 55) - 1;
  EXPECT_EQ(scalar_mul(Words{7}, y_plus_p), scalar_mul(Words{7}, p));
  EXPECT_EQ(scalar_mul(Words{7}, x_all_ones), scalar_mul(Words{7}, x_residue));
  // In place.
  Point r = p;
  p521::p521_jacobian_scalar_mul_alt(r.data(), Words{3}.data(), r.data());
  EXPECT_TRUE(same_affine(r, reference_mul(generic_p521(), pj, small_scalar(3))));
}

TEST_F(QizLcP521Points, MultiplicationsPrivateAddition) {
  using F = p521::SchoolbookField;
  std::mt19937_64 rng(15);
  const EC_JACOBIAN pj = random_point(rng), qj = random_point(rng);
  const Point packed = to_point(pj), minus = to_point(negated(pj)), other = to_point(qj);
  const p521::Jacobian p = p521::load_point(packed.data()), q = p521::load_point(other.data());
  const p521::Jacobian minus_p = p521::load_point(minus.data());
  // Keeps the X and Y of p beside a zero Z, so the addition has to recognise infinity by Z and not
  // by an all-zero point.
  const p521::Jacobian inf = {p.x, p.y, {}};
  const auto words = [](const p521::Jacobian& j) {
    Point out;
    p521::store_point(out.data(), j);
    return out;
  };
  EXPECT_TRUE(z_is_zero(words(p521::jacobian_add<F>(p, minus_p))));
  EXPECT_EQ(words(p521::jacobian_add<F>(p521::Jacobian{}, p521::Jacobian{})), Point{});
  // Adding infinity on either side must return the other operand word for word, without a change
  // of scale.
  EXPECT_EQ(words(p521::jacobian_add<F>(p, inf)), packed);
  EXPECT_EQ(words(p521::jacobian_add<F>(inf, p)), packed);
  // Equal finite inputs are outside the contract: the all-zero point.
  EXPECT_EQ(words(p521::jacobian_add<F>(p, p)), Point{});
  EC_JACOBIAN sum;
  ec::ec_GFp_mont_add(generic_p521(), &sum, &pj, &qj);
  EXPECT_TRUE(same_affine(words(p521::jacobian_add<F>(p, q)), sum));
}

// The three output pointers are offsets 0, 9 and 18 of one array, which gives the same layout as
// the point routines.
Point mul_base(const Words& k) {
  Point r{};
  ec::ec_nistp_scalar_mul_base(ec::p521_get_nistp_meth(), r.data(), r.data() + 9, r.data() + 18, k.data());
  return r;
}

TEST_F(QizLcP521Points, FixedBaseMultiplication) {
  const EC_GROUP* generic = generic_p521();
  const EC_JACOBIAN& g = generic->generator.raw;
  EXPECT_TRUE(z_is_zero(mul_base(Words{})));
  // n - 1: exactly (G.x, -G.y, 1).
  EXPECT_EQ(mul_base(order_minus_words(1)), to_point(negated(g)));
  std::mt19937_64 rng(43);
  // The random scalar's top word is cut to eight bits, which keeps it below 2^520 and so below n.
  // This matters because scalar_of copies the words without reducing them.
  for (const Words& k : {Words{1}, Words{2}, order_minus_words(2),
                         Words{rng(), rng(), rng(), rng(), rng(), rng(), rng(), rng(), rng() & 0xff}}) {
    EXPECT_TRUE(same_affine(mul_base(k), reference_mul(generic, g, scalar_of(k))));
  }
}

}  // namespace
}  // namespace qiz_lc_p521_testing
