// Plain and portable twins give identical bytes: the two product kernels
// and their folded products and squares over 10,000 random operand pairs (on
// every machine, both kernels being plain C++), and on AArch64 the ladders, both base multiplications, the
// Edwards25519 decoder, the double-scalar multiplication and the scalar
// multiply-add over 10,000 random inputs each.
#include <random>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/karatsuba.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/curve25519/tests/curve_testing.hpp"
#include "crypto/testing/armcap_rounds.hpp"

namespace qiz::lc::curve25519_testing {
namespace {

// Total rounds per comparison. Sharded suites divide it by their shard count, which should divide
// 10000 evenly, or the remainder is not run.
constexpr int kRounds = 10000;

// Words biased to the edges: 0, all ones, a top or bottom bit alone, or random.
std::uint64_t edge_biased_word(std::mt19937_64& rng) {
  // Four of the six outcomes pick an edge word; 4 and 5 fall to the default, so about a third of
  // the words are random.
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

// The words are drawn independently and nothing is reduced, so values of p and above occur; all
// four words are all ones about once in 6^4 = 1296 draws. A braced list evaluates left to right,
// which keeps the sequence the same for a given seed.
curve25519::fe25519 edge_biased(std::mt19937_64& rng) {
  return {{edge_biased_word(rng), edge_biased_word(rng), edge_biased_word(rng), edge_biased_word(rng)}};
}

// Compares all eight words of an unreduced product. ASSERT_EQ returns from this helper only, so
// after a mismatch the calling test goes on.
void expect_same_wide(const curve25519::Wide& a, const curve25519::Wide& b) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(a.v[i], b.v[i]) << "word " << i;
  }
}

TEST(QizLcCurve25519FieldTwins, KaratsubaAndSchoolbookProductsAgree) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < kRounds; ++i) {
    const curve25519::fe25519 a = edge_biased(rng), b = edge_biased(rng);
    // The unreduced 512-bit results are compared before the folded ones, so a failure shows
    // whether the kernel or only the folding differs.
    expect_same_wide(curve25519::KaratsubaKernel::mul(a, b), curve25519::SchoolbookKernel::mul(a, b));
    expect_same_wide(curve25519::KaratsubaKernel::sqr(a), curve25519::SchoolbookKernel::sqr(a));
    const curve25519::fe25519 plain = curve25519::Field<curve25519::KaratsubaKernel>::mul(a, b);
    const curve25519::fe25519 portable = curve25519::PortableField::mul(a, b);
    const curve25519::fe25519 plain_square = curve25519::Field<curve25519::KaratsubaKernel>::sqr(a);
    const curve25519::fe25519 portable_square = curve25519::PortableField::sqr(a);
    for (int w = 0; w < 4; ++w) {
      // Word for word and without a canonical step: two representatives of the same residue would
      // fail, since the twins must give identical bytes.
      ASSERT_EQ(plain.v[w], portable.v[w]) << "folded word " << w;
      ASSERT_EQ(plain_square.v[w], portable_square.v[w]) << "folded square word " << w;
    }
  }
}

#if defined(__aarch64__)
using kelvo::crypto::testing::NamedTwins;

// The ladders, slow under emulation, in shards that CTest runs side by side.
constexpr int kLadderShards = 10;
// The parameter is the shard number. It selects the seed, so each shard can run as a process of
// its own.
class QizLcX25519Twins : public NamedTwins, public testing::WithParamInterface<int> {};

TEST_P(QizLcX25519Twins, LaddersAgree) {
  // Seeds 6 to 15, one per shard, so that the shards do not repeat each other's inputs. Each runs
  // 10000 / 10 = 1000 rounds.
  std::mt19937_64 rng(6 + GetParam());
  for (int i = 0; i < kRounds / kLadderShards; ++i) {
    // Both values are passed as drawn: k is not clamped here and u may have bit 255 set, so the
    // ladders must also agree on how they treat those bits.
    const Bytes32 k = random_bytes32(rng), u = random_bytes32(rng);
    Bytes32 plain, alt;
    curve25519::x25519_ladder(plain.data(), k.data(), u.data());
    curve25519::x25519_ladder_alt(alt.data(), k.data(), u.data());
    ASSERT_EQ(plain, alt) << i;
  }
}

// The empty first argument leaves the test names without a prefix. Range excludes its end, giving
// shards 0 to 9.
INSTANTIATE_TEST_SUITE_P(, QizLcX25519Twins, testing::Range(0, kLadderShards));

using QizLcX25519BaseMultTwins = NamedTwins;

TEST_F(QizLcX25519BaseMultTwins, BaseMultsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < kRounds; ++i) {
    const Bytes32 k = random_bytes32(rng);
    Bytes32 plain, alt;
    curve25519::x25519_base_mult(plain.data(), k.data());
    curve25519::x25519_base_mult_alt(alt.data(), k.data());
    ASSERT_EQ(plain, alt) << i;
  }
}

using QizLcEd25519BaseMultTwins = NamedTwins;

TEST_F(QizLcEd25519BaseMultTwins, BaseMultsAgree) {
  std::mt19937_64 rng(8);
  for (int i = 0; i < kRounds; ++i) {
    // The scalar is a full 256-bit value, not reduced modulo the group order.
    const Bytes32 n = random_bytes32(rng);
    curve25519::ed25519_affine_point plain, alt;
    curve25519::ed25519_base_mult(&plain, n.data());
    curve25519::ed25519_base_mult_alt(&alt, n.data());
    // The points are compared through their 32-byte encodings, so this checks the encoded point
    // and not the words of each coordinate.
    Bytes32 plain_bytes, alt_bytes;
    curve25519::ed25519_point_encode(plain_bytes.data(), plain);
    curve25519::ed25519_point_encode(alt_bytes.data(), alt);
    ASSERT_EQ(plain_bytes, alt_bytes) << i;
  }
}

// Exact equality of representation. Unlike same() in edwards_testing.hpp it does not reduce, so 0
// and p differ.
bool same_words(const curve25519::fe25519& a, const curve25519::fe25519& b) {
  return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2] && a.v[3] == b.v[3];
}

// Random bytes (half of them encode no point) and encodings of points, in
// shards.
constexpr int kDecodeShards = 4;
class QizLcEd25519DecodeTwins : public NamedTwins, public testing::WithParamInterface<int> {};

TEST_P(QizLcEd25519DecodeTwins, DecodersAgree) {
  // Seeds 9, 109, 209 and 309. The step of 100 keeps them apart from the double-scalar suite,
  // which starts at 10 with the same step.
  std::mt19937_64 rng(9 + 100 * GetParam());
  for (int i = 0; i < kRounds / kDecodeShards; ++i) {
    Bytes32 in = random_bytes32(rng);
    // Even rounds replace the random bytes with the encoding of a multiple of the base point, so
    // at least half the inputs take the successful path. The scalar in the buffer is no longer
    // needed when the encoding overwrites it.
    if (i % 2 == 0) {
      curve25519::ed25519_affine_point point;
      curve25519::ed25519_base_mult_alt(&point, in.data());
      curve25519::ed25519_point_encode(in.data(), point);
    }
    curve25519::ed25519_affine_point plain, alt;
    ASSERT_EQ(curve25519::ed25519_point_decode(&plain, in.data()),
              curve25519::ed25519_point_decode_alt(&alt, in.data()))
        << i;
    // Checked after a rejected input too, so both decoders have to leave the same words in the
    // output when they fail.
    ASSERT_TRUE(same_words(plain.x, alt.x) && same_words(plain.y, alt.y)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcEd25519DecodeTwins, testing::Range(0, kDecodeShards));

// The double-scalar multiplications, slow under emulation, in more shards.
constexpr int kDoubleMultShards = 20;
class QizLcEd25519DoubleMultTwins : public NamedTwins, public testing::WithParamInterface<int> {};

TEST_P(QizLcEd25519DoubleMultTwins, DoubleScalarMultsAgree) {
  // Seeds 10, 110 and so on up to 1910, with 10000 / 20 = 500 rounds in each shard.
  std::mt19937_64 rng(10 + 100 * GetParam());
  for (int i = 0; i < kRounds / kDoubleMultShards; ++i) {
    // fe25519 serves here only as a holder of four words: k and s are scalars, biased to edge
    // words and not reduced.
    const curve25519::fe25519 k = edge_biased(rng), s = edge_biased(rng);
    curve25519::ed25519_affine_point point;
    const Bytes32 n = random_bytes32(rng);
    // One implementation makes the input point for both twins, so a difference below comes from
    // the double-scalar multiplication alone.
    curve25519::ed25519_base_mult_alt(&point, n.data());
    curve25519::ed25519_affine_point plain, alt;
    curve25519::ed25519_double_scalar_mult(&plain, k.v, point, s.v);
    curve25519::ed25519_double_scalar_mult_alt(&alt, k.v, point, s.v);
    ASSERT_TRUE(same_words(plain.x, alt.x) && same_words(plain.y, alt.y)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, QizLcEd25519DoubleMultTwins, testing::Range(0, kDoubleMultShards));

using QizLcEd25519SignTwins = NamedTwins;

TEST_F(QizLcEd25519SignTwins, ScalarMuladdsAgree) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < kRounds; ++i) {
    // The three inputs are arbitrary four-word values, so the twins must agree for operands above
    // the group order too.
    const curve25519::fe25519 x = edge_biased(rng), y = edge_biased(rng), c = edge_biased(rng);
    std::uint64_t plain[4], alt[4];
    curve25519::ed25519_scalar_muladd(plain, x.v, y.v, c.v);
    curve25519::ed25519_scalar_muladd_alt(alt, x.v, y.v, c.v);
    for (int w = 0; w < 4; ++w) {
      ASSERT_EQ(plain[w], alt[w]) << i;
    }
  }
}
#endif

}  // namespace
}  // namespace qiz::lc::curve25519_testing
