// The NTT, its inverse and the Montgomery products against FIPS 204's
// definitions, and the bounds the callers rely on.
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"

#include <algorithm>
#include <climits>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/poly_values.hpp"

namespace {

using namespace mldsa_test;
namespace mldsa = qiz::lc::mldsa;
namespace ref = mldsa_reference;

constexpr std::int64_t kMontgomery = (std::int64_t{1} << 32) % kQ;
// 2^-32 mod q.
const std::int64_t kMontgomeryInverse = ref::pow_mod_q(kMontgomery, kQ - 2);

TEST(QizLcMldsaPoly, NttAgreesWithTheDefinition) {
  std::mt19937_64 rng(1);
  for (int round = 0; round < 3; ++round) {
    Poly a = random_poly(rng, -(kQ - 1), kQ - 1);
    const Coefficients expected = ref::ntt(values_of(a));
    mldsa::ntt(a);
    EXPECT_EQ(residues_of(a), expected);
    EXPECT_LT(max_magnitude(a), 9 * kQ);
  }
}

TEST(QizLcMldsaPoly, NttThenInverseGivesTheInputTimesTwoToThe32) {
  std::mt19937_64 rng(2);
  for (const auto& [low, high] : {std::pair{-(kQ - 1), kQ - 1}, std::pair{kQ - 1, kQ - 1}, std::pair{0, 0}}) {
    Poly a = random_poly(rng, low, high);
    Coefficients expected = values_of(a);
    for (std::int64_t& c : expected) {
      c = ref::mod_q(c * kMontgomery);
    }
    mldsa::ntt(a);
    mldsa::invntt(a);
    EXPECT_EQ(residues_of(a), expected);
    EXPECT_LT(max_magnitude(a), kQ);
  }
}

TEST(QizLcMldsaPoly, ProductsThroughTheNttEqualSchoolbookMultiplication) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 3; ++round) {
    Poly a = random_poly(rng, -(kQ - 1), kQ - 1);
    Poly b = random_poly(rng, round == 0 ? kQ - 1 : -(kQ - 1), kQ - 1);
    const Coefficients expected = ref::schoolbook(values_of(a), values_of(b));
    mldsa::ntt(a);
    mldsa::ntt(b);
    mldsa::pointwise_montgomery(a, b);
    EXPECT_LT(max_magnitude(a), kQ);
    mldsa::invntt(a);
    EXPECT_EQ(residues_of(a), expected);
  }
}

// Matrix entries are canonical, vector entries NTT outputs.
template <int L>
void expect_accumulation_is_the_sum_of_products() {
  std::mt19937_64 rng(4 + L);
  Poly row[L];
  Poly vec[L];
  for (int j = 0; j < L; ++j) {
    row[j] = random_poly(rng, j == 0 ? kQ - 1 : 0, kQ - 1);
    vec[j] = random_poly(rng, j == 0 ? 9 * kQ - 1 : -(9 * kQ - 1), 9 * kQ - 1);
  }
  Poly out;
  mldsa::pointwise_acc<L>(out, row, vec);
  EXPECT_LT(max_magnitude(out), kQ) << "l = " << L;
  for (int n = 0; n < kN; ++n) {
    std::int64_t sum = 0;
    for (int j = 0; j < L; ++j) {
      sum = ref::mod_q(sum + ref::mod_q(row[j].coeffs[n]) * ref::mod_q(vec[j].coeffs[n]));
    }
    ASSERT_EQ(ref::mod_q(out.coeffs[n]), sum * kMontgomeryInverse % kQ) << "l = " << L << ", coefficient " << n;
  }
}

TEST(QizLcMldsaPoly, MultiplyAccumulateEqualsTheSumOfTheProducts) {
  expect_accumulation_is_the_sum_of_products<4>();
  expect_accumulation_is_the_sum_of_products<5>();
  expect_accumulation_is_the_sum_of_products<7>();
}

TEST(QizLcMldsaPoly, CaddqAndReduce32MeetTheirBounds) {
  std::mt19937_64 rng(5);
  Poly a = random_poly(rng, -kQ + 1, kQ - 1);
  const std::int32_t edges[] = {-kQ + 1, -1, 0, 1, kQ - 1};
  std::copy(std::begin(edges), std::end(edges), a.coeffs);
  Poly b = a;
  mldsa::caddq(b);
  for (int n = 0; n < kN; ++n) {
    EXPECT_GE(b.coeffs[n], 0);
    EXPECT_LT(b.coeffs[n], kQ);
    EXPECT_EQ(ref::mod_q(b.coeffs[n]), ref::mod_q(a.coeffs[n]));
  }

  // reduce32 takes anything below 2^31 - 2^22.
  const std::int32_t largest = (1 << 30) + ((1 << 30) - (1 << 22) - 1);
  Poly r = random_poly(rng, INT32_MIN, largest);
  r.coeffs[0] = INT32_MIN;
  r.coeffs[1] = largest;
  const Poly before = r;
  mldsa::reduce32(r);
  for (int n = 0; n < kN; ++n) {
    EXPECT_GE(r.coeffs[n], -6283009);
    EXPECT_LE(r.coeffs[n], 6283008);
    EXPECT_EQ(ref::mod_q(r.coeffs[n]), ref::mod_q(before.coeffs[n]));
  }
}

}  // namespace
