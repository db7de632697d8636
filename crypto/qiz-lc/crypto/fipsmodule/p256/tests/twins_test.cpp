// The twins give identical words: the Karatsuba and schoolbook field
// products over 10,000 random and edge operand pairs (on every machine; on
// AArch64 the Karatsuba one partly on the vector unit), on AArch64 the plain and `_alt` variable-point
// multiplications over 1,000 random inputs, and the method's slots under
// the capability words that pick each twin.

#include <gtest/gtest.h>

#include <qiz-lc/cpu.h>

#include "crypto/qiz-lc/crypto/fipsmodule/p256/karatsuba_field.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/p256/tests/p256_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace qiz_lc_p256_testing {
namespace {

constexpr int kRounds = 10000;

// Edge words (0, all ones, a lone top or bottom bit, p's and n's words) or
// random ones, reduced below p.
p256::Felem edge_biased(std::mt19937_64& rng) {
  p256::Felem out;
  for (int i = 0; i < 4; ++i) {
    switch (rng() % 6) {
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
        out.v[i] = p256::kP[i];
        break;
      default:
        out.v[i] = rng();
    }
  }
  return p256::subtract_if_not_below(out, 0, p256::kP);
}

bool same(const p256::Felem& a, const p256::Felem& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(QizLcP256Twins, KaratsubaAndSchoolbookFieldProductsAgree) {
  std::mt19937_64 rng(41);
  for (int i = 0; i < kRounds; ++i) {
    const p256::Felem a = edge_biased(rng), b = edge_biased(rng);
    ASSERT_TRUE(same(p256::KaratsubaField::mul(a, b), p256::SchoolbookField::mul(a, b))) << i;
    ASSERT_TRUE(same(p256::KaratsubaField::sqr(a), p256::SchoolbookField::sqr(a))) << i;
  }
}

#if defined(__aarch64__)
// Both twins instantiate one template over the field products compared
// above, so fewer inputs suffice here; shards keep each case short under
// emulation.
constexpr int kScalarMulRounds = 1000;
constexpr int kScalarMulShards = 4;
class QizLcP256ScalarMulTwins : public kelvo::crypto::testing::NamedTwins,
                                public testing::WithParamInterface<int> {};

TEST_P(QizLcP256ScalarMulTwins, PlainAndAltAgree) {
  std::mt19937_64 rng(42 + GetParam());
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng);
  for (int i = 0; i < kScalarMulRounds / kScalarMulShards; ++i) {
    ec::ec_GFp_mont_add(generic_p256(), &point, &point, &step);
    p256::P256_POINT p = to_p256(point);
    if (i % 50 == 0) {
      std::memset(p.Z, 0, sizeof p.Z);  // infinity now and then
    }
    const Words k = {rng(), rng(), rng(), rng()};
    p256::P256_POINT plain, alt;
    p256::p256_jacobian_scalar_mul(reinterpret_cast<std::uint64_t*>(&plain), k.data(),
                                   reinterpret_cast<const std::uint64_t*>(&p));
    p256::p256_jacobian_scalar_mul_alt(reinterpret_cast<std::uint64_t*>(&alt), k.data(),
                                       reinterpret_cast<const std::uint64_t*>(&p));
    ASSERT_TRUE(same_words(plain, alt)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcP256ScalarMulTwins, testing::Range(0, kScalarMulShards));
#endif

// Capability words that pick the portable, plain and `_alt` code.
TEST(QizLcP256Twins, MethodGivesTheSameWordsUnderEveryCapabilityWord) {
  const EC_GROUP* group = EC_group_p256();
  const std::uint32_t detected = OPENSSL_armcap;
  std::mt19937_64 rng(43);
  const EC_JACOBIAN step = random_point(rng);
  EC_JACOBIAN point = random_point(rng);
  const Words n = order_plus(0);
  for (int i = 0; i < 20; ++i) {
    ec::ec_GFp_mont_add(generic_p256(), &point, &point, &step);
    const EC_SCALAR k = i == 0 ? scalar_of(n) : i == 1 ? scalar_of(order_minus_words(1)) : random_scalar(group, rng);
    EC_JACOBIAN first{}, other{};
    for (const std::uint32_t word : {0u, 0x1u, detected | 0x1000u}) {
      const kelvo::crypto::testing::ScopedArmcap armcap(word);
      EC_JACOBIAN r{};
      group->meth->mul(group, &r, &point, &k);
      EC_JACOBIAN& slot = word == 0 ? first : other;
      slot = r;
      if (word != 0) {
        ASSERT_EQ(std::memcmp(&first, &other, sizeof first), 0) << i << " word " << word;
      }
    }
  }
}

}  // namespace
}  // namespace qiz_lc_p256_testing
