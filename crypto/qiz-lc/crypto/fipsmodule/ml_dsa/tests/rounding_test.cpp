// Decompose, UseHint and Power2Round against FIPS 204 over every canonical
// value (a sample under emulation), their wrap-around cases, and the norm
// check's boundary.
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/poly_values.hpp"

namespace {

using namespace mldsa_test;
namespace mldsa = qiz::lc::mldsa;
namespace ref = mldsa_reference;

// Emulated AArch64 runs are slow: every 61st value there.
#if defined(__aarch64__)
constexpr std::int32_t kStride = 61;
#else
constexpr std::int32_t kStride = 1;
#endif

struct Gamma2Case {
  std::int32_t gamma2;
  void (*decompose)(Poly&, Poly&);
  void (*use_hint)(Poly&, const Poly&);
};

const Gamma2Case kGamma2Cases[] = {
    {mldsa::kGamma2Low, mldsa::decompose<mldsa::kGamma2Low>, mldsa::use_hint<mldsa::kGamma2Low>},
    {mldsa::kGamma2High, mldsa::decompose<mldsa::kGamma2High>, mldsa::use_hint<mldsa::kGamma2High>},
};

// Calls check(poly) on polynomials that together hold every strided value
// of [0, q).
template <typename Check>
void for_all_canonical(Check check) {
  Poly w{};
  int filled = 0;
  for (std::int32_t value = 0; value < kQ; value += kStride) {
    w.coeffs[filled++] = value;
    if (filled == kN || value + kStride >= kQ) {
      for (; filled < kN; ++filled) {
        w.coeffs[filled] = kQ - 1;
      }
      check(w);
      filled = 0;
    }
  }
}

TEST(QizLcMldsaRound, DecomposeAndUseHintMatchFips204OnEveryValue) {
  Poly all_ones{};
  std::fill(std::begin(all_ones.coeffs), std::end(all_ones.coeffs), 1);
  const Poly no_hints{};
  for (const Gamma2Case& c : kGamma2Cases) {
    for_all_canonical([&](const Poly& w) {
      Poly w1;
      Poly w0 = w;
      c.decompose(w1, w0);
      Poly up = w;
      c.use_hint(up, all_ones);
      Poly kept = w;
      c.use_hint(kept, no_hints);
      for (int n = 0; n < kN; ++n) {
        const ref::Parts expected = ref::decompose(w.coeffs[n], c.gamma2);
        ASSERT_EQ(w1.coeffs[n], expected.high) << "w = " << w.coeffs[n] << ", gamma2 = " << c.gamma2;
        ASSERT_EQ(w0.coeffs[n], expected.low) << "w = " << w.coeffs[n] << ", gamma2 = " << c.gamma2;
        ASSERT_EQ(up.coeffs[n], ref::use_hint(1, w.coeffs[n], c.gamma2)) << "w = " << w.coeffs[n];
        ASSERT_EQ(kept.coeffs[n], expected.high) << "w = " << w.coeffs[n];
      }
    });
  }
}

TEST(QizLcMldsaRound, Power2RoundMatchesFips204OnEveryValue) {
  for_all_canonical([](const Poly& t) {
    Poly t1;
    Poly t0 = t;
    mldsa::power2round(t1, t0);
    for (int n = 0; n < kN; ++n) {
      const ref::Parts expected = ref::power2round(t.coeffs[n]);
      ASSERT_EQ(t1.coeffs[n], expected.high) << "t = " << t.coeffs[n];
      ASSERT_EQ(t0.coeffs[n], expected.low) << "t = " << t.coeffs[n];
    }
  });
}

TEST(QizLcMldsaRound, HighPartsWrapAroundAtTheTopOfTheField) {
  for (const Gamma2Case& c : kGamma2Cases) {
    const std::int32_t top = (kQ - 1) / (2 * c.gamma2) - 1;  // 43 or 15
    Poly w{};
    // Above q - 1 - gamma2: high part 0, low part w - q.
    const std::int32_t above[] = {kQ - c.gamma2, kQ - c.gamma2 + 1, kQ - 2, kQ - 1};
    std::copy(std::begin(above), std::end(above), w.coeffs);
    Poly w1;
    Poly w0 = w;
    c.decompose(w1, w0);
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(w1.coeffs[n], 0) << "w = " << w.coeffs[n];
      EXPECT_EQ(w0.coeffs[n], w.coeffs[n] - kQ) << "w = " << w.coeffs[n];
    }
    // A hint on the top high part with a positive low part wraps to 0; on
    // high part 0 with a low part of at most 0, to the top.
    Poly hinted{};
    hinted.coeffs[0] = top * 2 * c.gamma2 + 1;
    hinted.coeffs[1] = 0;
    hinted.coeffs[2] = kQ - 1;
    hinted.coeffs[3] = c.gamma2 * 2 - c.gamma2 + 1;  // high 1, low -gamma2 + 1
    Poly hints{};
    std::fill(std::begin(hints.coeffs), std::end(hints.coeffs), 1);
    c.use_hint(hinted, hints);
    EXPECT_EQ(hinted.coeffs[0], 0) << "gamma2 = " << c.gamma2;
    EXPECT_EQ(hinted.coeffs[1], top) << "gamma2 = " << c.gamma2;
    EXPECT_EQ(hinted.coeffs[2], top) << "gamma2 = " << c.gamma2;
    EXPECT_EQ(hinted.coeffs[3], 0) << "gamma2 = " << c.gamma2;
  }
}

TEST(QizLcMldsaRound, NormCheckFlagsTheBoundAndItsNegative) {
  struct Case {
    std::int32_t value;
    std::int32_t bound;
    int flagged;
  };
  const Case cases[] = {
      {130994, 130994, 1},  {-130994, 130994, 1},    {130993, 130994, 0}, {-130993, 130994, 0},
      {kQ - 1, 1 << 19, 1}, {-(kQ - 1), 1 << 19, 1}, {0, 1, 0},           {1, 1, 1},
  };
  for (const Case& c : cases) {
    for (const int at : {0, 137, kN - 1}) {
      Poly a{};
      a.coeffs[at] = c.value;
      EXPECT_EQ(mldsa::check_norm(a, c.bound), c.flagged) << c.value << " against " << c.bound << " at " << at;
    }
  }
}

}  // namespace
