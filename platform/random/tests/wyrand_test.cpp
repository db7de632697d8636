#include "platform/random/wyrand.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace kelvo::platform::random {
namespace {

// Expected words computed outside the code with arbitrary-precision integers:
// s += 0x2d358dccaa6c78a5; p = s * (s ^ 0x8bb84b93962eacc9); out = hi(p) ^ lo(p).
TEST(Wyrand, FirstOutputsMatchTheFormulaForFixedSeeds) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 3> words;
  };
  const Case cases[] = {
      {0, {0x9a45cd888d59f0d6, 0x01445b6a189663f5, 0x1842218b97e7a496}},
      {42, {0xca71d87c76983989, 0x7e5ba61552085fc6, 0xcdf101e3bab88b9f}},
  };
  for (const auto& c : cases) {
    Wyrand generator{c.seed};
    for (const auto word : c.words) EXPECT_EQ(generator.next(), word) << c.seed;
  }
}

TEST(Wyrand, DrawsBelowTheBoundAndRedrawsBiasedWords) {
  // 0xcb44e3eefd72d139 * 301 leaves 5 in the low half, below 2^64 mod 301 = 170,
  // so it is drawn again; the next word's high half is 238.
  std::vector<std::uint64_t> words{0xcb44e3eefd72d139, 0xca71d87c76983989};
  std::size_t taken = 0;
  EXPECT_EQ(uniform_below([&] { return words.at(taken++); }, 301), 238u);
  EXPECT_EQ(taken, 2u);

  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Wyrand generator{seed};
    EXPECT_LE(generator.below(301), 300u) << seed;
  }
}

TEST(Wyrand, UnitValuesComeFromTheTop53Bits) {
  Wyrand generator{0};
  EXPECT_EQ(generator.unit(), static_cast<double>(0x9a45cd888d59f0d6 >> 11) * 0x1.0p-53);
  for (int i = 0; i < 1000; ++i) {
    const double value = generator.unit();
    EXPECT_GE(value, 0.0);
    EXPECT_LT(value, 1.0);
  }
}

TEST(Wyrand, EachThreadHasItsOwnGenerator) {
  // Seeded apart by the kernel: equal first words are a 2^-64 chance.
  std::uint64_t other = 0;
  std::thread([&] { other = thread_wyrand().next(); }).join();
  EXPECT_NE(thread_wyrand().next(), other);
}

}  // namespace
}  // namespace kelvo::platform::random
