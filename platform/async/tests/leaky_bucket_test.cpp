#include "platform/async/leaky_bucket.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

// R tokens a second, full at the start: the shape of the container-log limiter.
LeakyBucketConfig per_second(std::uint64_t rate) { return LeakyBucketConfig(1s, rate, rate, rate); }

TEST(LeakyBucket, ALargeRequestCollectsAcrossRefills) {
  asio::io_context io;
  ManualClock clock;
  LeakyBucket bucket(clock, per_second(1000));
  bool granted = false;
  spawn(io.get_executor(), CancellationToken(), "acquire", [&]() -> Awaitable<void> {
    co_await bucket.acquire(2500);
    granted = true;
  });
  drain(io);
  clock.advance(1s);
  drain(io);
  EXPECT_FALSE(granted);  // 2000 so far
  clock.advance(1s);
  drain(io);
  EXPECT_TRUE(granted);
  // 500 of the second refill are left over.
  EXPECT_TRUE(bucket.try_acquire(500));
  EXPECT_FALSE(bucket.try_acquire(1));
}

TEST(LeakyBucket, RefillsStopAtTheMaximumAndMissedIntervalsAddUp) {
  asio::io_context io;
  ManualClock clock;
  LeakyBucket bucket(clock, LeakyBucketConfig(2s, 1, 3, 1));
  EXPECT_TRUE(bucket.try_acquire(1));
  EXPECT_FALSE(bucket.try_acquire(1));
  clock.advance(1999ms);
  EXPECT_FALSE(bucket.try_acquire(1));
  clock.advance(1ms + 4s);  // three refills due
  EXPECT_TRUE(bucket.try_acquire(3));
  clock.advance(100s);  // fifty due, capped at three
  EXPECT_FALSE(bucket.try_acquire(4));
  EXPECT_TRUE(bucket.try_acquire(3));
}

TEST(LeakyBucket, WaitersAreServedInArrivalOrderAndTryAcquireDoesNotJumpTheQueue) {
  asio::io_context io;
  ManualClock clock;
  LeakyBucket bucket(clock, per_second(10));
  ASSERT_TRUE(bucket.try_acquire(10));
  std::vector<int> order;
  for (int who : {1, 2}) {
    spawn(io.get_executor(), CancellationToken(), "acquire", [&, who]() -> Awaitable<void> {
      co_await bucket.acquire(who == 1 ? 15 : 1);
      order.push_back(who);
    });
  }
  drain(io);
  clock.advance(1s);
  drain(io);
  // Ten tokens are there, but the first waiter collects them.
  EXPECT_FALSE(bucket.try_acquire(1));
  EXPECT_TRUE(order.empty());
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(LeakyBucket, ACancelledWaiterGivesBackWhatItCollected) {
  asio::io_context io;
  ManualClock clock;
  LeakyBucket bucket(clock, per_second(10));
  CancellationToken token;
  bool granted = false;
  spawn(io.get_executor(), token, "acquire", [&]() -> Awaitable<void> {
    co_await bucket.acquire(25);
    granted = true;
  });
  drain(io);
  token.cancel();
  drain(io);
  EXPECT_FALSE(granted);
  EXPECT_TRUE(bucket.try_acquire(10));
}

}  // namespace
}  // namespace kelvo::platform::async
