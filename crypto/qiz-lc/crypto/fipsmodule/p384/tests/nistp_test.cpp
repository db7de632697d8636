// The point code shared by P-384 and P-521, on the P-384 table: the
// addition's infinity, opposite and equal cases, the fallback doubling, the
// fixed-base and public multiplications, and the copy routines.
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/tests/p384_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p384_testing {
namespace {

// The results do not depend on the twin the table reaches (the twins test
// compares them under every capability word), so the masked rounds skip.
class QizLcNistp : public kelvo::crypto::testing::NamedTwins {};

// Runs the point code that P-384 and P-521 share, bound to the P-384 routines by this method
// table. A Point keeps X, Y and Z in one array of 18 words, so calls pass pointers at offsets 0, 6
// and 12. Expected points come from the generic group and are compared as affine points, or word
// by word where the exact output matters. The last test checks the copies between the flat and the
// split layout at several widths.
const ec::ec_nistp_meth* meth() { return ec::p384_get_nistp_meth(); }

Point nistp_add(const Point& a, const Point& b, int mixed = 0) {
  Point r;
  ec::ec_nistp_point_add(meth(), r.data(), r.data() + 6, r.data() + 12, a.data(), a.data() + 6, a.data() + 12, mixed,
                         b.data(), b.data() + 6, b.data() + 12);
  return r;
}

// Gives the same curve point with Z equal to one, as the mixed addition requires of its second
// operand.
Point affine_point(const EC_JACOBIAN& p) {
  EC_AFFINE a;
  EXPECT_TRUE(ec::ec_jacobian_to_affine(generic_p384(), &a, &p));
  EC_JACOBIAN out;
  ec::ec_affine_to_jacobian(generic_p384(), &out, &a);
  return to_point(out);
}

EC_JACOBIAN generic_add(const EC_JACOBIAN& a, const EC_JACOBIAN& b) {
  EC_JACOBIAN r;
  ec::ec_GFp_mont_add(generic_p384(), &r, &a, &b);
  return r;
}

TEST_F(QizLcNistp, AdditionCases) {
  std::mt19937_64 rng(41);
  const EC_JACOBIAN pj = random_point(rng), qj = random_point(rng);
  const Point p = to_point(pj), q = to_point(qj);
  Point p_inf = p, q_inf = q;
  // Clearing only Z makes the point infinite while X and Y keep their old values, so the addition
  // has to decide by Z.
  std::fill(p_inf.begin() + 12, p_inf.end(), 0);
  std::fill(q_inf.begin() + 12, q_inf.end(), 0);

  // With one operand infinite the other must come back word for word. With both infinite the
  // result is p_inf, including its leftover X and Y.
  EXPECT_EQ(nistp_add(p, q_inf), p);
  EXPECT_EQ(nistp_add(p_inf, q), q);
  EXPECT_EQ(nistp_add(p_inf, q_inf), p_inf);
  EXPECT_TRUE(z_is_zero(nistp_add(p, to_point(negated(pj)))));
  EC_JACOBIAN twice;
  ec::ec_GFp_mont_dbl(generic_p384(), &twice, &pj);
  // The same point under two different Z values: comparing raw X and Y would miss the match, and
  // the general formula would then give Z = 0 instead of the double.
  EXPECT_TRUE(same_affine(nistp_add(p, affine_point(pj)), twice));
  EXPECT_TRUE(same_affine(nistp_add(p, q), generic_add(pj, qj)));
  // The mixed form with Z2 = one gives the full form's point.
  const Point q_affine = affine_point(qj);
  Point mixed;
  // A mixed flag of 1 tells the addition that Z2 is one; the same operands go through the full
  // form just below.
  ec::ec_nistp_point_add(meth(), mixed.data(), mixed.data() + 6, mixed.data() + 12, p.data(), p.data() + 6,
                         p.data() + 12, 1, q_affine.data(), q_affine.data() + 6, meth()->felem_one);
  EXPECT_TRUE(same_affine(mixed, generic_add(pj, qj)));
  EXPECT_TRUE(same_affine(nistp_add(p, q_affine), generic_add(pj, qj)));
  // In place.
  Point r = p;
  ec::ec_nistp_point_add(meth(), r.data(), r.data() + 6, r.data() + 12, r.data(), r.data() + 6, r.data() + 12, 0,
                         q.data(), q.data() + 6, q.data() + 12);
  EXPECT_TRUE(same_affine(r, generic_add(pj, qj)));
}

TEST_F(QizLcNistp, FallbackDoubling) {
  std::mt19937_64 rng(42);
  const EC_JACOBIAN pj = random_point(rng);
  const Point p = to_point(pj);
  Point apart, in_place = p;
  ec::ec_nistp_point_double(meth(), apart.data(), apart.data() + 6, apart.data() + 12, p.data(), p.data() + 6,
                            p.data() + 12);
  ec::ec_nistp_point_double(meth(), in_place.data(), in_place.data() + 6, in_place.data() + 12, in_place.data(),
                            in_place.data() + 6, in_place.data() + 12);
  EC_JACOBIAN twice;
  ec::ec_GFp_mont_dbl(generic_p384(), &twice, &pj);
  EXPECT_TRUE(same_affine(apart, twice));
  // Exact words are expected here, since sharing the buffers must not change the computation.
  EXPECT_EQ(in_place, apart);
  Point inf = p;
  std::fill(inf.begin() + 12, inf.end(), 0);
  ec::ec_nistp_point_double(meth(), inf.data(), inf.data() + 6, inf.data() + 12, inf.data(), inf.data() + 6,
                            inf.data() + 12);
  // Doubling infinity has to keep Z at zero, also with output and input in the same buffer.
  EXPECT_TRUE(z_is_zero(inf));
}

Point mul_base(const Words& k) {
  Point r{};
  ec::ec_nistp_scalar_mul_base(meth(), r.data(), r.data() + 6, r.data() + 12, k.data());
  return r;
}

TEST_F(QizLcNistp, FixedBaseMultiplication) {
  const EC_GROUP* generic = generic_p384();
  const EC_JACOBIAN& g = generic->generator.raw;
  // A zero scalar has to give infinity.
  EXPECT_TRUE(z_is_zero(mul_base(Words{})));
  // n - 1: exactly (G.x, -G.y, one).
  const Point minus_g = to_point(negated(g));
  // n - 1 acts as -1. The comparison is on raw words, so the result's Z must equal the generator's
  // as well.
  EXPECT_EQ(mul_base(order_minus_words(1)), minus_g);
  std::mt19937_64 rng(43);
  for (const Words& k :
       {Words{1}, Words{2}, order_minus_words(2), Words{rng(), rng(), rng(), rng(), rng(), rng() >> 1}}) {
    EXPECT_TRUE(same_affine(mul_base(k), reference_mul(generic, g, scalar_of(k))));
  }
}

TEST_F(QizLcNistp, PublicDoubleMultiplication) {
  const EC_GROUP* generic = generic_p384();
  std::mt19937_64 rng(44);
  const auto mul_public = [](const EC_SCALAR& g_scalar, const Point& p, const EC_SCALAR& p_scalar) {
    Point r{};
    ec::ec_nistp_scalar_mul_public(meth(), r.data(), r.data() + 6, r.data() + 12, &g_scalar, p.data(), p.data() + 6,
                                   p.data() + 12, &p_scalar);
    return r;
  };
  for (int i = 0; i < 3; ++i) {
    const EC_JACOBIAN pj = random_point(rng);
    const EC_SCALAR a = random_scalar(generic, rng), b = random_scalar(generic, rng);
    EC_JACOBIAN ag, bp, sum;
    ec::ec_GFp_mont_mul_base(generic, &ag, &a);
    ec::ec_GFp_mont_mul(generic, &bp, &pj, &b);
    ec::ec_GFp_mont_add(generic, &sum, &ag, &bp);
    EXPECT_TRUE(same_affine(mul_public(a, to_point(pj), b), sum));
    // A zero scalar for the point removes its term and leaves a G alone.
    EXPECT_TRUE(same_affine(mul_public(a, to_point(pj), EC_SCALAR{}), ag));
  }
  // With both scalars zero all 18 words must be zero, X and Y as well as Z.
  EXPECT_EQ(mul_public(EC_SCALAR{}, to_point(random_point(rng)), EC_SCALAR{}), Point{});
}

TEST_F(QizLcNistp, SplitAndJoinRoundTrip) {
  for (const std::size_t n : {std::size_t{4}, std::size_t{6}, std::size_t{9}}) {
    // Sized for the widest case, nine words per coordinate; the narrower widths use only the
    // front.
    std::uint64_t point[27], x[9], y[9], z[9], back[27] = {};
    for (std::size_t i = 0; i < 3 * n; ++i) {
      // The values differ between positions and between widths, so a swapped or shifted word shows
      // up. For n = 6 word 7 is 0x607, the second word of Y.
      point[i] = 0x100 * n + i;
    }
    ec::ec_nistp_point_to_coordinates(x, y, z, point, n);
    EXPECT_EQ(x[0], point[0]);
    EXPECT_EQ(y[0], point[n]);
    EXPECT_EQ(z[n - 1], point[3 * n - 1]);
    ec::ec_nistp_coordinates_to_point(back, x, y, z, n);
    EXPECT_EQ(std::memcmp(back, point, 3 * n * 8), 0) << n;
  }
}

}  // namespace
}  // namespace qiz_lc_p384_testing
