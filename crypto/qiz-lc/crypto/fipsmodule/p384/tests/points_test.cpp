// The doubling, the multiplication's private addition and the
// variable-point multiplication against the generic method, with the
// infinity, opposite-input and digit edge cases.
#include <vector>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p384/jacobian_mul.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p384/tests/p384_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz_lc_p384_testing {
namespace {

// The twins are called by name: the masked rounds change nothing here.
class QizLcP384Points : public kelvo::crypto::testing::NamedTwins {};

using Routine = void (*)(std::uint64_t*, const std::uint64_t*);
using ScalarMul = void (*)(std::uint64_t*, const std::uint64_t*, const std::uint64_t*);

// Each twin this machine has.
std::vector<Routine> doublings() {
  std::vector<Routine> out = {p384::p384_jacobian_double_alt};
#if defined(__aarch64__)
  // The plain routine is named only in AArch64 builds; elsewhere the list holds the `_alt` one
  // alone and the loops over it run once.
  out.push_back(p384::p384_jacobian_double);
#endif
  return out;
}

std::vector<ScalarMul> scalar_muls() {
  std::vector<ScalarMul> out = {p384::p384_jacobian_scalar_mul_alt};
#if defined(__aarch64__)
  out.push_back(p384::p384_jacobian_scalar_mul);
#endif
  return out;
}

EC_JACOBIAN generic_dbl(const EC_JACOBIAN& a) {
  EC_JACOBIAN r;
  ec::ec_GFp_mont_dbl(generic_p384(), &r, &a);
  return r;
}

// Clears Z, the words from 12 up, and keeps X and Y, so the infinity it makes still carries
// nonzero coordinates that a routine must not let through. The parameter is a copy, so the
// caller's point stays finite.
Point with_zero_z(Point p) {
  std::fill(p.begin() + 12, p.end(), 0);
  return p;
}

TEST_F(QizLcP384Points, Doubling) {
  std::mt19937_64 rng(13);
  const EC_GROUP* group = generic_p384();
  // The generator runs on from one twin to the next, so each twin doubles different points and is
  // judged against the generic code, not against the other twin.
  for (Routine dbl : doublings()) {
    for (int i = 0; i < 10; ++i) {
      const EC_JACOBIAN pj = random_point(rng);
      const Point p = to_point(pj);
      Point apart, in_place = p;
      dbl(apart.data(), p.data());
      dbl(in_place.data(), in_place.data());
      // The two methods may scale X, Y and Z differently, so they are compared as affine points;
      // the in-place run must match word for word.
      EXPECT_TRUE(same_affine(apart, generic_dbl(pj)));
      EXPECT_EQ(in_place, apart);
      // The formulas' own triple: Z3 = 2 Y Z.
      EC_FELEM yz;
      // The affine comparison accepts any scaling of the result, so this separate check pins Z3
      // itself, all 48 bytes of it.
      ec::ec_GFp_mont_felem_mul(group, &yz, &pj.Y, &pj.Z);
      ec::ec_felem_add(group, &yz, &yz, &yz);
      EXPECT_EQ(std::memcmp(apart.data() + 12, yz.words, 48), 0);
    }
    Point inf = with_zero_z(to_point(random_point(rng)));
    dbl(inf.data(), inf.data());
    EXPECT_TRUE(z_is_zero(inf));
  }
}

Point scalar_mul(ScalarMul mul, const Words& k, const Point& p) {
  Point r;
  mul(r.data(), k.data(), p.data());
  return r;
}

// The walk's windows of k + B are all 0 (digits -16) or all 31 (digits 15).
constexpr Words kAllDigitsMinus16 = {0xf7bdef7bdef7bdf0, 0xef7bdef7bdef7bde, 0xdef7bdef7bdef7bd,
                                     0xbdef7bdef7bdef7b, 0x7bdef7bdef7bdef7, 0x07bdef7bdef7bdef};
// Five-bit digits below a top digit of 1 at 2^380: this constant is 2^380 + 15 (1 + 32 + ... +
// 32^75), the one above 2^380 - 16 (1 + 32 + ... + 32^75). They differ by 31 (2^380 - 1) / 31 =
// 2^380 - 1, and both are below the order.
constexpr Words kAllDigits15 = {0xf7bdef7bdef7bdef, 0xef7bdef7bdef7bde, 0xdef7bdef7bdef7bd,
                                0xbdef7bdef7bdef7b, 0x7bdef7bdef7bdef7, 0x17bdef7bdef7bdef};

TEST_F(QizLcP384Points, VariablePointMultiplicationCases) {
  std::mt19937_64 rng(14);
  const EC_JACOBIAN pj = random_point(rng);
  const Point p = to_point(pj), minus_p = to_point(negated(pj));
  for (ScalarMul mul : scalar_muls()) {
    // A scalar of 0 or of the order itself must give all 18 words zero, a stricter demand than the
    // zero Z asked of an infinite input below.
    EXPECT_EQ(scalar_mul(mul, Words{}, p), Point{});
    EXPECT_EQ(scalar_mul(mul, order_plus(0), p), Point{});
    EXPECT_TRUE(z_is_zero(scalar_mul(mul, Words{5, 6, 7, 8, 9, 10}, with_zero_z(p))));
    EXPECT_TRUE(same_affine(scalar_mul(mul, Words{1}, p), pj));
    EXPECT_TRUE(same_affine(scalar_mul(mul, order_minus_words(1), p), from_point(minus_p)));
    EXPECT_TRUE(same_affine(scalar_mul(mul, order_plus(1), p), pj));
    // All ones is above the order, so the reference gets the reduced scalar while the routine gets
    // the raw words and must reduce them itself.
    for (const Words& k :
         {kAllOnes, kAllDigitsMinus16, kAllDigits15, Words{rng(), rng(), rng(), rng(), rng(), rng()}}) {
      EXPECT_TRUE(same_affine(scalar_mul(mul, k, p), reference_mul(generic_p384(), pj, reduced(k))));
    }
    // In place.
    Point r = p;
    // The point is both input and output, so a result word stored before the last read of the
    // input would spoil the answer.
    mul(r.data(), Words{3}.data(), r.data());
    EXPECT_TRUE(same_affine(r, reference_mul(generic_p384(), pj, small_scalar(3))));
  }
}

TEST_F(QizLcP384Points, MultiplicationsPrivateAddition) {
  using F = p384::SchoolbookField;
  std::mt19937_64 rng(15);
  const EC_JACOBIAN pj = random_point(rng), qj = random_point(rng);
  const Point packed = to_point(pj), minus = to_point(negated(pj)), other = to_point(qj);
  const p384::Jacobian p = p384::load_point(packed.data()), q = p384::load_point(other.data());
  const p384::Jacobian minus_p = p384::load_point(minus.data());
  // Infinity with P's own x and y: the sums with it below must return the other operand's exact
  // words, not just an equal affine point.
  const p384::Jacobian inf = {p.x, p.y, {}};
  const auto words = [](const p384::Jacobian& j) {
    Point out;
    p384::store_point(out.data(), j);
    return out;
  };
  EXPECT_TRUE(z_is_zero(words(p384::jacobian_add<F>(p, minus_p))));
  EXPECT_EQ(words(p384::jacobian_add<F>(p384::Jacobian{}, p384::Jacobian{})), Point{});
  EXPECT_EQ(words(p384::jacobian_add<F>(p, inf)), packed);
  EXPECT_EQ(words(p384::jacobian_add<F>(inf, p)), packed);
  // Equal finite inputs are outside the contract: the all-zero point.
  EXPECT_EQ(words(p384::jacobian_add<F>(p, p)), Point{});
  EC_JACOBIAN sum;
  ec::ec_GFp_mont_add(generic_p384(), &sum, &pj, &qj);
  EXPECT_TRUE(same_affine(words(p384::jacobian_add<F>(p, q)), sum));
}

}  // namespace
}  // namespace qiz_lc_p384_testing
