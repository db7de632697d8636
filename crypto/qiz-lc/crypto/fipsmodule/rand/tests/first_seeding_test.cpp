// The process-wide seeding, made by one thread's first request, against a
// request on another thread that comes while it runs. A program of its own: the seed
// DRBG is created once per process.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <qiz-lc/rand.h>

#include "crypto/qiz-lc/crypto/fipsmodule/rand/entropy_sources.hpp"
#include "crypto/qiz-lc/crypto/fipsmodule/rand/tests/asleep.hpp"
#include "crypto/qiz-lc/crypto/ube/internal.hpp"

namespace {

using qiz::lc::jitter::EntropyCollector;

std::latch collector_reading(1);
std::latch collector_released(1);

// Holds the first seed back until the test releases it.
class GatedCollector final : public EntropyCollector {
 public:
  long read(std::uint8_t* out, std::size_t len) override {
    collector_reading.count_down();
    collector_released.wait();
    std::memset(out, 0x5a, len);
    return static_cast<long>(len);
  }
};

std::unique_ptr<EntropyCollector> make_gated_collector() { return std::make_unique<GatedCollector>(); }

using qiz::lc::rand::testing::asleep;

TEST(QizLcRandFirstSeeding, NoOutputIsDrawnBeforeTheSeedingEnds) {
  if (CRYPTO_sysgenid_supported() == 1) {
    GTEST_SKIP() << "the operating system seeds every thread here";
  }
  qiz::lc::rand::set_seed_collector_factory(make_gated_collector);
  std::thread seeding([] {
    std::uint8_t first = 0;
    EXPECT_EQ(RAND_bytes(&first, 1), 1);
  });
  collector_reading.wait();

  std::atomic<pid_t> drawer_id = 0;
  std::atomic<bool> drawn = false;
  std::thread drawer([&] {
    drawer_id = ::gettid();
    std::uint8_t out[32];
    RAND_bytes(out, sizeof out);
    drawn = true;
  });
  while (!drawn && !(drawer_id != 0 && asleep(drawer_id))) {
    std::this_thread::yield();
  }
  const bool drawn_before_release = drawn;
  collector_released.count_down();
  seeding.join();
  drawer.join();
  EXPECT_FALSE(drawn_before_release);
  EXPECT_TRUE(drawn);
}

}  // namespace
