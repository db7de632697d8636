// The packed divstep rounds and batches against plain divsteps taken one at
// a time, on every low 20 bits of g for a round and on random and extreme
// low words for a batch of 59.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "crypto/qiz-lc/crypto/fipsmodule/ec/divstep_inverse.hpp"

namespace {

using qiz::lc::ec::DivstepMatrix;

// steps divsteps on the low words f and g, one at a time; returns 2^steps
// times their transition.
DivstepMatrix plain_divsteps(std::int64_t& delta2, std::uint64_t f, std::uint64_t g, int steps) {
  DivstepMatrix m{1, 0, 0, 1};
  for (int i = 0; i < steps; ++i) {
    if ((g & 1) != 0 && delta2 > 0) {
      delta2 = -delta2;
      m = {2 * m.q, 2 * m.r, m.q - m.u, m.r - m.v};
      const std::uint64_t old_f = f;
      f = g;
      g -= old_f;
    } else if ((g & 1) != 0) {
      m = {2 * m.u, 2 * m.v, m.q + m.u, m.r + m.v};
      g += f;
    } else {
      m = {2 * m.u, 2 * m.v, m.q, m.r};
    }
    g >>= 1;
    delta2 += 2;
  }
  return m;
}

bool same(const DivstepMatrix& a, const DivstepMatrix& b) {
  return a.u == b.u && a.v == b.v && a.q == b.q && a.r == b.r;
}

// Beyond 2 delta = +-41 a round's swaps follow the pattern of those ends.
constexpr std::int64_t kRoundDeltas[] = {-41, 1, 41};

// From a given f and delta every g below 2^20 takes its own path, so each
// delta meets all the coefficients its rounds can build.
template <int kSteps>
void expect_round_matches_plain_steps_for_every_g() {
  const std::uint64_t f = 0xfedcba98765fffff;
  for (const std::int64_t delta2 : kRoundDeltas) {
    for (std::uint64_t g = 0; g < (1u << 20); ++g) {
      // High bits a round must ignore.
      const std::uint64_t high = ~g << 20;
      std::int64_t got_delta2 = delta2, want_delta2 = delta2;
      const DivstepMatrix got = qiz::lc::ec::packed_round<kSteps>(got_delta2, f, g | high);
      const DivstepMatrix want = plain_divsteps(want_delta2, f, g | high, kSteps);
      if (!same(got, want) || got_delta2 != want_delta2) {
        FAIL() << "delta2 " << delta2 << " g " << g;
      }
    }
  }
}

TEST(QizLcDivstep, RoundOf20MatchesPlainStepsForEveryLowG) { expect_round_matches_plain_steps_for_every_g<20>(); }

TEST(QizLcDivstep, RoundOf19MatchesPlainStepsForEveryLowG) { expect_round_matches_plain_steps_for_every_g<19>(); }

TEST(QizLcDivstep, BatchMatchesPlainStepsOnExtremeAndRandomWords) {
  constexpr std::uint64_t kOddF[] = {1, ~0ull, 0x8000000000000001, 0x5555555555555555, 0xaaaaaaaaaaaaaaab,
                                     0x00000000000fffff, 0xfffffffffff00001};
  constexpr std::uint64_t kG[] = {0, 1, ~0ull, 0x8000000000000000, 0x0800000000000000, 0x0000000000100000,
                                  0x00000000000fffff, 0xfffffffffff00000, 0x5555555555555555};
  constexpr std::int64_t kDeltas[] = {1, -1, 3, -3, 59, -59, 2479, -2479};
  const auto check = [](std::uint64_t f, std::uint64_t g, std::int64_t delta2) {
    std::int64_t got_delta2 = delta2, want_delta2 = delta2;
    const DivstepMatrix got = qiz::lc::ec::divstep_batch(got_delta2, f, g);
    const DivstepMatrix want = plain_divsteps(want_delta2, f, g, qiz::lc::ec::kDivstepsPerBatch);
    EXPECT_TRUE(same(got, want) && got_delta2 == want_delta2) << "f " << f << " g " << g << " delta2 " << delta2;
  };
  for (const std::uint64_t f : kOddF) {
    for (const std::int64_t delta2 : kDeltas) {
      for (const std::uint64_t g : kG) {
        check(f, g, delta2);
      }
      check(f, f, delta2);
      check(f, 0 - f, delta2);
    }
  }
  std::mt19937_64 rng(59);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t f = rng() | 1, g = rng();
    const std::int64_t delta2 = static_cast<std::int64_t>(rng() % 201) * 2 - 201;
    check(f, g, delta2);
    ASSERT_FALSE(testing::Test::HasFailure());
  }
}

}  // namespace
