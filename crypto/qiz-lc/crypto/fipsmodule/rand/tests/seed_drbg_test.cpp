// The seed DRBG over collector doubles: failed reads are retried with a new
// collector, and the third failure ends the process.
#include <cstdio>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/entropy_sources.hpp"

namespace {

using qiz::lc::jitter::EntropyCollector;
using qiz::lc::rand::SeedDrbg;

int collectors_made = 0;
int reads = 0;
int failing_reads = 0;  // how many reads fail before they succeed

class CollectorDouble final : public EntropyCollector {
 public:
  long read(std::uint8_t* out, std::size_t len) override {
    ++reads;
    std::fprintf(stderr, "read %d\n", reads);
    if (reads <= failing_reads) {
      return -1;
    }
    std::memset(out, reads, len);
    return static_cast<long>(len);
  }
};

std::unique_ptr<EntropyCollector> make_double() {
  ++collectors_made;
  return std::make_unique<CollectorDouble>();
}

class QizLcSeedDrbg : public testing::Test {
 protected:
  void SetUp() override { collectors_made = reads = 0; }
};

TEST_F(QizLcSeedDrbg, TwoFailedReadsAreRetriedWithNewCollectors) {
  failing_reads = 2;
  SeedDrbg drbg(make_double);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(collectors_made, 3);
  std::uint8_t a[48];
  std::uint8_t b[48];
  drbg.generate(a);
  drbg.generate(b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(reads, 3);  // no reseed yet
}

TEST_F(QizLcSeedDrbg, TheThirdFailureEndsTheProcess) {
  failing_reads = 1000;
  EXPECT_DEATH(SeedDrbg drbg(make_double), "read 3\nrandom generator: the CPU-jitter entropy collector failed");
}

}  // namespace
