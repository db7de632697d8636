// The fixed-size Montgomery product's storage, and the comparison and masked
// subtraction that finish it.
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/bn/internal.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/bn/tests/bn_testing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/cpucap/armcap.hpp"
#include "crypto/testing/scoped_armcap.hpp"

namespace {

using namespace qiz::lc::bn;
using namespace qiz_lc_bn_testing;

constexpr BN_ULONG kTop = BN_ULONG{1} << 63;

TEST(QizLcBnKernel, GreaterOrEqualOverDifferentLengths) {
  struct Case {
    const char* name;
    Words x;
    Words y;
    int ge;
  };
  const Case cases[] = {
      {"equal", {5, kTop}, {5, kTop}, 1},
      {"one less", {4, kTop}, {5, kTop}, 0},
      {"borrow through a word", {~BN_ULONG{0}, 2}, {0, 3}, 0},
      {"x longer, non-zero excess", {0, 0, 1}, {~BN_ULONG{0}, ~BN_ULONG{0}}, 1},
      {"x longer, zero excess", {3, 0, 0}, {4, 0}, 0},
      {"y longer, non-zero excess", {~BN_ULONG{0}}, {0, 1}, 0},
      {"y longer, zero excess", {9}, {9, 0, 0}, 1},
      {"both empty", {}, {}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bn_ge_words(c.x.size(), c.x.data(), c.y.size(), c.y.data()), c.ge) << c.name;
  }
}

TEST(QizLcBnKernel, ConditionalSubtractionFollowsAnyNonZeroFlag) {
  struct Case {
    const char* name;
    Words x;
    BN_ULONG p;
    Words z;
    BN_ULONG borrow;
  };
  const Words y = {3, 1};
  const Case cases[] = {
      {"kept", {2, 1}, 0, {2, 1}, 0},
      {"subtracted", {5, 2}, 1, {2, 1}, 0},
      {"any flag", {5, 2}, kTop, {2, 1}, 0},
      {"borrow out", {2, 1}, 2, {~BN_ULONG{0}, ~BN_ULONG{0}}, 1},
  };
  for (const Case& c : cases) {
    Words z(2, 7);
    EXPECT_EQ(bn_cond_sub_words(2, z.data(), c.x.data(), c.p, y.data()), c.borrow) << c.name;
    EXPECT_EQ(z, c.z) << c.name;
  }
  EXPECT_EQ(bn_cond_sub_words(0, nullptr, nullptr, 1, nullptr), BN_ULONG{0});
}

TEST(QizLcBnKernel, BaseProductsMatchTheColumnWiseOnes) {
  using kelvo::crypto::testing::ScopedArmcap;
  std::mt19937_64 rng(64);
  const Words ones(8, ~BN_ULONG{0});
  Words x(8), y(8);
  for (std::size_t i = 0; i < 8; ++i) {
    x[i] = rng();
    y[i] = edge_biased_word(rng);
  }
  const std::pair<const Words&, const Words&> operands[] = {{x, y}, {ones, ones}, {ones, x}};
  for (const std::uint32_t caps : {0u, qiz::lc::cpucap::kAdvancedSimd}) {
    const ScopedArmcap scoped(caps);
    for (const auto& [a, b] : operands) {
      Words product(16), square(16), want_product(16), want_square(16);
      bn_mul_8x8_words(product.data(), a.data(), b.data());
      bn_sqr_8_words(square.data(), a.data());
      bn_mul_comba8(want_product.data(), a.data(), b.data());
      bn_sqr_comba8(want_square.data(), a.data());
      EXPECT_EQ(product, want_product) << "capabilities " << caps;
      EXPECT_EQ(square, want_square) << "capabilities " << caps;
    }
  }
}

TEST(QizLcBnKernel, InnerFormLeavesItsStorageZero) {
  // The product and scratch hold a b and the quotient of secret operands.
  std::mt19937_64 rng(96);
  for (const std::size_t num : {8, 16, 24, 32}) {
    Words n(num), a(num), b(num);
    for (std::size_t i = 0; i < num; ++i) {
      n[i] = rng();
      a[i] = rng() >> 1;
      b[i] = rng() >> 1;
    }
    n.front() |= 1;
    n.back() |= kTop;
    const BN_ULONG n0 = bn_neg_inv_mod_r_u64(n.front());
    for (const bool square : {false, true}) {
      SCOPED_TRACE(testing::Message() << num << " words, square " << square);
      Words z(2 * num, 0), t(kMontKernelScratchWords, 0), r(num);
      bn_mul_mont_karatsuba_inner(r.data(), a.data(), square ? a.data() : b.data(), n.data(), n0,
                                  num, z.data(), t.data());
      EXPECT_EQ(z, Words(2 * num, 0));
      EXPECT_EQ(t, Words(kMontKernelScratchWords, 0));
      EXPECT_NE(r, Words(num, 0));
    }
  }
}

}  // namespace
