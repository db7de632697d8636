// Plain and portable twins give identical bytes: the two product kernels
// over 10,000 random operand pairs (on every machine, both kernels being
// plain C++), and on AArch64 the ladders and both base multiplications over
// 10,000 random inputs each.
#include <random>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/curve_testing.hpp"

namespace qiz::lc::curve25519_testing {
namespace {

constexpr int kRounds = 10000;

// Words biased to the edges: 0, all ones, a top or bottom bit alone, or random.
std::uint64_t edge_biased_word(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return 0;
    case 1:
      return ~std::uint64_t{0};
    case 2:
      return std::uint64_t{1} << 63;
    case 3:
      return 1;
    default:
      return rng();
  }
}

curve25519::fe25519 edge_biased(std::mt19937_64& rng) {
  return {{edge_biased_word(rng), edge_biased_word(rng), edge_biased_word(rng), edge_biased_word(rng)}};
}

void expect_same_wide(const curve25519::Wide& a, const curve25519::Wide& b) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(a.v[i], b.v[i]) << "word " << i;
  }
}

TEST(QizLcCurve25519FieldTwins, KaratsubaAndSchoolbookProductsAgree) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < kRounds; ++i) {
    const curve25519::fe25519 a = edge_biased(rng), b = edge_biased(rng);
    expect_same_wide(curve25519::KaratsubaKernel::mul(a, b), curve25519::SchoolbookKernel::mul(a, b));
    expect_same_wide(curve25519::KaratsubaKernel::sqr(a), curve25519::SchoolbookKernel::sqr(a));
    const curve25519::fe25519 plain = curve25519::Field<curve25519::KaratsubaKernel>::mul(a, b);
    const curve25519::fe25519 portable = curve25519::PortableField::mul(a, b);
    for (int w = 0; w < 4; ++w) {
      ASSERT_EQ(plain.v[w], portable.v[w]) << "folded word " << w;
    }
  }
}

#if defined(__aarch64__)
// The ladders, slow under emulation, in shards that CTest runs side by side.
constexpr int kLadderShards = 10;
class QizLcX25519Twins : public testing::TestWithParam<int> {};

TEST_P(QizLcX25519Twins, LaddersAgree) {
  std::mt19937_64 rng(6 + GetParam());
  for (int i = 0; i < kRounds / kLadderShards; ++i) {
    const Bytes32 k = random_bytes32(rng), u = random_bytes32(rng);
    Bytes32 plain, alt;
    curve25519::x25519_ladder(plain.data(), k.data(), u.data());
    curve25519::x25519_ladder_alt(alt.data(), k.data(), u.data());
    ASSERT_EQ(plain, alt) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcX25519Twins, testing::Range(0, kLadderShards));

TEST(QizLcX25519BaseMultTwins, BaseMultsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < kRounds; ++i) {
    const Bytes32 k = random_bytes32(rng);
    Bytes32 plain, alt;
    curve25519::x25519_base_mult(plain.data(), k.data());
    curve25519::x25519_base_mult_alt(alt.data(), k.data());
    ASSERT_EQ(plain, alt) << i;
  }
}

TEST(QizLcEd25519BaseMultTwins, BaseMultsAgree) {
  std::mt19937_64 rng(8);
  for (int i = 0; i < kRounds; ++i) {
    const Bytes32 n = random_bytes32(rng);
    curve25519::ed25519_affine_point plain, alt;
    curve25519::ed25519_base_mult(&plain, n.data());
    curve25519::ed25519_base_mult_alt(&alt, n.data());
    Bytes32 plain_bytes, alt_bytes;
    curve25519::ed25519_point_encode(plain_bytes.data(), plain);
    curve25519::ed25519_point_encode(alt_bytes.data(), alt);
    ASSERT_EQ(plain_bytes, alt_bytes) << i;
  }
}
#endif

}  // namespace
}  // namespace qiz::lc::curve25519_testing
