// The SP 800-90B continuous health tests at their cut-offs.
#include "crypto/qiz-lc/crypto/jitter/health.hpp"

#include <gtest/gtest.h>

namespace {

using qiz::lc::jitter::AdaptiveProportionTest;
using qiz::lc::jitter::RepetitionCountTest;

// Index of the first sample the test refuses, or -1.
template <typename Test, typename Sample>
long first_failure(Sample sample, long count) {
  Test test;
  for (long i = 0; i < count; ++i) {
    if (!test.add(sample(i))) {
      return i;
    }
  }
  return -1;
}

TEST(QizLcJitterHealth, RepetitionCountFailsOnTheCutoffthRepeat) {
  EXPECT_EQ(first_failure<RepetitionCountTest>([](long) { return 7u; }, 100), 30);
  // Runs of 30 broken by another value pass for ever.
  EXPECT_EQ(first_failure<RepetitionCountTest>([](long i) { return i % 31 == 30 ? 8u : 7u; }, 10000), -1);
  // A run of 30 after another value: the first sample starts no run.
  EXPECT_EQ(first_failure<RepetitionCountTest>([](long i) { return i == 0 ? 1u : 0u; }, 100), 31);
}

TEST(QizLcJitterHealth, AdaptiveProportionCountsTheWindowsFirstValue) {
  // 409 matches in each window pass; the 410th match fails.
  EXPECT_EQ(first_failure<AdaptiveProportionTest>([](long i) { return i % 512 < 409 ? 5 : i; }, 5000), -1);
  EXPECT_EQ(first_failure<AdaptiveProportionTest>([](long i) { return i % 512 < 410 ? 5 : i; }, 5000), 409);
  // Matches spread through the window count the same.
  EXPECT_EQ(first_failure<AdaptiveProportionTest>([](long i) { return i % 5 == 4 ? i : 5; }, 512), 511);
  // A new window takes a new reference.
  EXPECT_EQ(first_failure<AdaptiveProportionTest>([](long i) { return i < 512 ? i : 9; }, 1024), 512 + 409);
}

}  // namespace
