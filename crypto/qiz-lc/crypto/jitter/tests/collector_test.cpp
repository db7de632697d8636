// The jitter collector on this machine's clock (its health tests pass and
// its output passes the FIPS 140-2 statistical tests, with a bound on chance
// failures), and on scripted clocks that its health tests must refuse.
#include "crypto/qiz-lc/crypto/jitter/collector.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qiz::lc::jitter::Collector;
using qiz::lc::jitter::kForceHealthTests;

constexpr std::size_t kFipsBlockBytes = 2500;  // 20000 bits

// The four tests of FIPS 140-2 (change notice 1) on one 20000-bit block.
bool fips_140_2_passes(const std::uint8_t* block) {
  std::array<int, 16> nibbles{};
  int ones = 0;
  for (std::size_t i = 0; i < kFipsBlockBytes; ++i) {
    ones += __builtin_popcount(block[i]);
    ++nibbles[block[i] >> 4];
    ++nibbles[block[i] & 15];
  }
  double poker = 0;
  for (int count : nibbles) {
    poker += static_cast<double>(count) * count;
  }
  poker = poker * 16 / 5000 - 5000;
  // runs[bit][length - 1], lengths of 6 and more counted together.
  std::array<std::array<int, 6>, 2> runs{};
  int longest = 0;
  int run = 0;
  int previous = -1;
  for (std::size_t i = 0; i <= 8 * kFipsBlockBytes; ++i) {
    const int bit = i < 8 * kFipsBlockBytes ? (block[i / 8] >> (7 - i % 8)) & 1 : -1;
    if (bit == previous) {
      ++run;
      continue;
    }
    if (previous >= 0) {
      ++runs[previous][run < 6 ? run - 1 : 5];
      longest = run > longest ? run : longest;
    }
    previous = bit;
    run = 1;
  }
  constexpr int kRunBounds[6][2] = {{2315, 2685}, {1114, 1386}, {527, 723}, {240, 384}, {103, 209}, {103, 209}};
  bool runs_ok = true;
  for (const auto& by_bit : runs) {
    for (int length = 0; length < 6; ++length) {
      runs_ok = runs_ok && by_bit[length] >= kRunBounds[length][0] && by_bit[length] <= kRunBounds[length][1];
    }
  }
  return ones > 9725 && ones < 10275 && poker > 2.16 && poker < 46.17 && runs_ok && longest < 26;
}

TEST(QizLcJitterCollector, ThisMachinesClockPassesAndGivesVaryingOutput) {
  auto collector = Collector::create(0, kForceHealthTests);
  ASSERT_NE(collector, nullptr);
  std::uint8_t a[48] = {};
  std::uint8_t b[48] = {};
  ASSERT_EQ(collector->read(a, sizeof a), 48);
  ASSERT_EQ(collector->read(b, sizeof b), 48);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(QizLcJitterCollector, OutputPassesTheFipsStatisticalTests) {
  // Eight blocks; a good source fails any one block with probability about
  // 10^-3, so more than one failure is a fault.
  constexpr int kBlocks = 8;
  auto collector = Collector::create(0, kForceHealthTests);
  ASSERT_NE(collector, nullptr);
  std::vector<std::uint8_t> output(kBlocks * kFipsBlockBytes);
  ASSERT_EQ(collector->read(output.data(), output.size()), static_cast<long>(output.size()));
  int failures = 0;
  for (int i = 0; i < kBlocks; ++i) {
    failures += fips_140_2_passes(output.data() + i * kFipsBlockBytes) ? 0 : 1;
  }
  EXPECT_LE(failures, 1);
  // The checker itself refuses an obviously bad block.
  const std::vector<std::uint8_t> zeros(kFipsBlockBytes, 0);
  EXPECT_FALSE(fips_140_2_passes(zeros.data()));
}

// The same bound through an independent implementation of the tests, rng-tools' rngtest.
TEST(QizLcJitterCollector, OutputPassesRngtest) {
  constexpr int kBlocks = 8;
  if (std::system("command -v rngtest >/dev/null 2>&1") != 0) GTEST_SKIP() << "rngtest is not installed";
  auto collector = Collector::create(0, kForceHealthTests);
  ASSERT_NE(collector, nullptr);
  // rngtest keeps the first 32 bits for its continuous test.
  std::vector<std::uint8_t> output(4 + kBlocks * kFipsBlockBytes);
  ASSERT_EQ(collector->read(output.data(), output.size()), static_cast<long>(output.size()));
  char input[] = "/tmp/jitter-rngtest-XXXXXX";
  const int fd = ::mkstemp(input);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, output.data(), output.size()), static_cast<ssize_t>(output.size()));
  ::close(fd);
  const std::string command = "rngtest -c " + std::to_string(kBlocks) + " < " + input + " 2>&1";
  FILE* report = ::popen(command.c_str(), "r");
  ASSERT_NE(report, nullptr);
  int successes = -1;
  char line[256];
  while (std::fgets(line, sizeof line, report) != nullptr) {
    std::sscanf(line, "rngtest: FIPS 140-2 successes: %d", &successes);
  }
  ::pclose(report);
  ::unlink(input);
  EXPECT_GE(successes, kBlocks - 1);
}

TEST(QizLcJitterCollector, UnknownFlagsAreRefused) { EXPECT_EQ(Collector::create(0, 1), nullptr); }

// Scripted clocks: the delta of each call is chosen by the call number.
std::uint64_t ticks = 0;
std::uint64_t calls = 0;
std::uint64_t (*delta_of)(std::uint64_t) = nullptr;

std::uint64_t scripted_clock() {
  ticks += delta_of(calls++);
  return ticks;
}

std::uint64_t varied(std::uint64_t n) { return 1000 + (n * 2654435761u >> 7) % 977; }

struct ClockCase {
  const char* name;
  std::uint64_t (*delta)(std::uint64_t);
};

const ClockCase kRefusedAtStart[] = {
    {"no change at all", [](std::uint64_t) -> std::uint64_t { return 0; }},
    {"a constant step", [](std::uint64_t) -> std::uint64_t { return 40; }},
    // Runs of 30 pass the repetition count; the proportion test catches them.
    {"mostly one step", [](std::uint64_t n) -> std::uint64_t { return n % 31 == 30 ? varied(n) : 40; }},
};

TEST(QizLcJitterCollector, HealthTestsRefuseABadClockAtStart) {
  for (const ClockCase& clock : kRefusedAtStart) {
    SCOPED_TRACE(clock.name);
    calls = 0;
    delta_of = clock.delta;
    EXPECT_EQ(Collector::create(0, kForceHealthTests, scripted_clock), nullptr);
  }
}

TEST(QizLcJitterCollector, AFailedHealthTestFailsEveryLaterRead) {
  calls = 0;
  delta_of = [](std::uint64_t n) -> std::uint64_t { return n < 2000 ? varied(n) : 40; };
  auto collector = Collector::create(1, kForceHealthTests, scripted_clock);
  ASSERT_NE(collector, nullptr);
  std::uint8_t out[48];
  EXPECT_EQ(collector->read(out, sizeof out), 48);  // calls 1 to about 1700
  EXPECT_LT(collector->read(out, sizeof out), 0);   // the clock goes flat
  delta_of = varied;
  EXPECT_LT(collector->read(out, sizeof out), 0);
}

}  // namespace
