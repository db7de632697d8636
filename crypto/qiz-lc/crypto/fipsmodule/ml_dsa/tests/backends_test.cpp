// The Advanced SIMD versions against their portable twins, bit for bit, and
// the shuffle tables the vector kernels compact with.
#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/dispatch.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/packing.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/poly.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/rej_tables.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/sampling.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/ml_dsa/tests/poly_values.hpp"
#include "crypto/testing/random.hpp"

namespace {

using namespace mldsa_test;
namespace mldsa = qiz::lc::mldsa;
using kelvo::crypto::testing::random_bytes;

// A table lookup as the vector instruction does it: out-of-range indices
// give zero.
template <std::size_t Size>
std::vector<int> look_up(const std::array<std::uint8_t, Size>& shuffle, const std::vector<int>& source) {
  std::vector<int> out;
  for (const std::uint8_t index : shuffle) {
    out.push_back(index < source.size() ? source[index] : 0);
  }
  return out;
}

// Each mask's shuffle brings the accepted lanes' bytes to the front in lane
// order and zeroes the rest.
template <std::size_t Lanes, std::size_t LaneBytes, typename Table>
void expect_shuffles_compact(const Table& table) {
  ASSERT_EQ(table.size(), std::size_t{1} << Lanes);
  std::vector<int> source;
  for (std::size_t byte = 0; byte < Lanes * LaneBytes; ++byte) {
    source.push_back(static_cast<int>(byte) + 1);
  }
  for (std::size_t mask = 0; mask < table.size(); ++mask) {
    std::vector<int> expected;
    for (std::size_t lane = 0; lane < Lanes; ++lane) {
      if (((mask >> lane) & 1) != 0) {
        for (std::size_t byte = 0; byte < LaneBytes; ++byte) {
          expected.push_back(source[lane * LaneBytes + byte]);
        }
      }
    }
    expected.resize(Lanes * LaneBytes, 0);
    EXPECT_EQ(look_up(table[mask], source), expected) << "mask " << mask;
  }
}

TEST(QizLcMldsaSampleTables, ShuffleTablesFollowTheRuleForEveryMask) {
  expect_shuffles_compact<4, 4>(mldsa::kUniformShuffles);
  expect_shuffles_compact<8, 1>(mldsa::kEtaShuffles);
}

#if defined(__aarch64__)

class Neon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mldsa::neon_enabled()) {
      GTEST_SKIP() << "OPENSSL_armcap has no Advanced SIMD";
    }
  }
  std::mt19937_64 rng_{31};
};

using QizLcMldsaPolyBackends = Neon;
using QizLcMldsaRoundBackends = Neon;
using QizLcMldsaPackBackends = Neon;
using QizLcMldsaSampleBackends = Neon;

TEST_F(QizLcMldsaPolyBackends, TransformsAndProductsAgree) {
  for (int round = 0; round < 20; ++round) {
    const Poly a = random_poly(rng_, -(kQ - 1), kQ - 1);
    const Poly b = random_poly(rng_, -(kQ - 1), kQ - 1);
    Poly x = a, y = a;
    mldsa::nohw::ntt(x);
    mldsa::neon::ntt(y);
    ASSERT_EQ(values_of(x), values_of(y));
    x = a, y = a;
    mldsa::nohw::invntt(x);
    mldsa::neon::invntt(y);
    ASSERT_EQ(values_of(x), values_of(y));
    x = a, y = a;
    mldsa::nohw::pointwise_montgomery(x, b);
    mldsa::neon::pointwise_montgomery(y, b);
    ASSERT_EQ(values_of(x), values_of(y));
    x = a, y = a;
    mldsa::nohw::caddq(x);
    mldsa::neon::caddq(y);
    ASSERT_EQ(values_of(x), values_of(y));
  }
}

template <int L>
void expect_accumulations_agree(std::mt19937_64& rng) {
  Poly row[L];
  Poly vec[L];
  for (int j = 0; j < L; ++j) {
    row[j] = random_poly(rng, 0, kQ - 1);
    vec[j] = random_poly(rng, -(9 * kQ - 1), 9 * kQ - 1);
  }
  Poly x, y;
  mldsa::nohw::pointwise_acc<L>(x, row, vec);
  mldsa::neon::pointwise_acc<L>(y, row, vec);
  EXPECT_EQ(values_of(x), values_of(y)) << "l = " << L;
}

TEST_F(QizLcMldsaPolyBackends, MultiplyAccumulateAgrees) {
  expect_accumulations_agree<4>(rng_);
  expect_accumulations_agree<5>(rng_);
  expect_accumulations_agree<7>(rng_);
}

struct RoundingPair {
  void (*decompose_neon)(Poly&, Poly&);
  void (*decompose_nohw)(Poly&, Poly&);
  void (*use_hint_neon)(Poly&, const Poly&);
  void (*use_hint_nohw)(Poly&, const Poly&);
};

template <std::int32_t Gamma2>
constexpr RoundingPair kRoundingPair = {mldsa::neon::decompose<Gamma2>, mldsa::nohw::decompose<Gamma2>,
                                        mldsa::neon::use_hint<Gamma2>, mldsa::nohw::use_hint<Gamma2>};

const RoundingPair kRoundingPairs[] = {kRoundingPair<mldsa::kGamma2Low>, kRoundingPair<mldsa::kGamma2High>};

TEST_F(QizLcMldsaRoundBackends, NormCheckDecomposeAndUseHintAgree) {
  for (const std::int32_t bound : {1, 95232 - 78, 130994, 1 << 19}) {
    for (const std::int32_t value : {bound - 1, bound, -bound, -(bound - 1)}) {
      Poly a = random_poly(rng_, -(bound - 1), bound - 1);
      a.coeffs[value & 0xff] = value;
      EXPECT_EQ(mldsa::neon::check_norm(a, bound), mldsa::nohw::check_norm(a, bound)) << value << " vs " << bound;
    }
  }
  Poly hints = random_poly(rng_, 0, 1);
  for (std::int32_t start = 0; start < kQ; start += 61 * kN) {
    Poly w{};
    for (int n = 0; n < kN; ++n) {
      w.coeffs[n] = std::min(start + 61 * n, kQ - 1);
    }
    w.coeffs[0] = kQ - 1 - start % 300000;
    for (const RoundingPair& r : kRoundingPairs) {
      Poly x1, y1, x = w, y = w;
      r.decompose_nohw(x1, x);
      r.decompose_neon(y1, y);
      ASSERT_EQ(values_of(x1), values_of(y1));
      ASSERT_EQ(values_of(x), values_of(y));
      x = w, y = w;
      r.use_hint_nohw(x, hints);
      r.use_hint_neon(y, hints);
      ASSERT_EQ(values_of(x), values_of(y));
    }
  }
}

TEST_F(QizLcMldsaPackBackends, ZDecodersAgree) {
  for (const std::size_t size : {std::size_t{576}, std::size_t{640}}) {
    for (int round = 0; round < 5; ++round) {
      const auto bytes = random_bytes(rng_, size);
      Poly x, y;
      if (size == 576) {
        mldsa::nohw::unpack_z<mldsa::kGamma1Low>(x, bytes.data());
        mldsa::neon::unpack_z<mldsa::kGamma1Low>(y, bytes.data());
      } else {
        mldsa::nohw::unpack_z<mldsa::kGamma1High>(x, bytes.data());
        mldsa::neon::unpack_z<mldsa::kGamma1High>(y, bytes.data());
      }
      EXPECT_EQ(values_of(x), values_of(y)) << size;
    }
  }
}

// Same count and the same accepted coefficients; the kernel's filler after
// the count.
template <typename Neon, typename Portable>
void expect_kernels_agree(const std::vector<std::uint8_t>& buf, Neon neon, Portable portable, std::int32_t filler) {
  Poly x{}, y{};
  const unsigned expected = portable(x, buf);
  const unsigned count = neon(y, buf);
  ASSERT_EQ(count, expected) << buf.size() << " bytes";
  for (unsigned n = 0; n < kN; ++n) {
    ASSERT_EQ(y.coeffs[n], n < count ? x.coeffs[n] : filler) << "coefficient " << n << " of " << buf.size() << " bytes";
  }
}

TEST_F(QizLcMldsaSampleBackends, RejectionKernelsAgree) {
  const auto uniform_neon = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::neon::rej_uniform(p, b.data(), b.size());
  };
  const auto uniform_nohw = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::nohw::rej_uniform(p, 0, b.data(), b.size());
  };
  for (const std::size_t size : {std::size_t{840}, std::size_t{168}}) {
    for (int round = 0; round < 10; ++round) {
      expect_kernels_agree(random_bytes(rng_, size), uniform_neon, uniform_nohw, 0);
    }
    expect_kernels_agree(std::vector<std::uint8_t>(size, 0xff), uniform_neon, uniform_nohw, 0);
    expect_kernels_agree(std::vector<std::uint8_t>(size, 0x00), uniform_neon, uniform_nohw, 0);
  }
  const auto eta2_neon = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::neon::rej_eta<2>(p, b.data(), b.size());
  };
  const auto eta2_nohw = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::nohw::rej_eta<2>(p, 0, b.data(), b.size());
  };
  const auto eta4_neon = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::neon::rej_eta<4>(p, b.data(), b.size());
  };
  const auto eta4_nohw = [](Poly& p, const std::vector<std::uint8_t>& b) {
    return mldsa::nohw::rej_eta<4>(p, 0, b.data(), b.size());
  };
  for (const std::size_t size : {std::size_t{136}, std::size_t{272}}) {
    for (int round = 0; round < 10; ++round) {
      const auto buf = random_bytes(rng_, size);
      expect_kernels_agree(buf, eta2_neon, eta2_nohw, 2);
      expect_kernels_agree(buf, eta4_neon, eta4_nohw, 4);
    }
    for (const std::uint8_t fill : {0xff, 0x00, 0x99, 0x88}) {
      const std::vector<std::uint8_t> buf(size, fill);
      expect_kernels_agree(buf, eta2_neon, eta2_nohw, 2);
      expect_kernels_agree(buf, eta4_neon, eta4_nohw, 4);
    }
  }
}

#endif

}  // namespace
