#include "platform/async/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

Awaitable<int> never(const CancellationToken& token) {
  co_await token.cancelled();
  co_return 0;
}

TEST(ManualClock, FiresAThirtySecondTimeoutWithoutWaiting) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken unused;
  std::optional<std::expected<int, TimedOut>> result;
  spawn(io.get_executor(), CancellationToken(), "timeout", [&]() -> Awaitable<void> {
    result = co_await with_timeout(clock, 30s, never(unused));
  });
  drain(io);
  clock.advance(29s);
  drain(io);
  EXPECT_FALSE(result.has_value());
  clock.advance(1s);
  drain(io);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().after, 30s);
}

TEST(ManualClock, WakesSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> order;
  for (int seconds : {3, 1, 2, 1}) {
    spawn(io.get_executor(), CancellationToken(), "sleeper", [&, seconds]() -> Awaitable<void> {
      co_await clock.sleep(std::chrono::seconds(seconds));
      order.push_back(seconds);
    });
  }
  drain(io);
  const auto start = clock.now();
  clock.advance(10s);
  drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 3}));
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualClock, PastDeadlineCompletesAtOnce) {
  asio::io_context io;
  ManualClock clock;
  testing::run(io, clock.sleep_until(clock.now()));
  testing::run(io, clock.sleep(-1s));
}

TEST(WithTimeout, ReturnsTheResultAndCancelsTheTimer) {
  asio::io_context io;
  ManualClock clock;
  auto work = []() -> Awaitable<int> { co_return 7; };
  auto result = testing::run(io, with_timeout(clock, 30s, work()));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(WithTimeout, WorksOnTheRealClock) {
  asio::io_context io;
  CancellationToken token;
  auto result = testing::run(io, with_timeout(real_clock(), 1ms, token.cancelled()));
  EXPECT_FALSE(result);
}

TEST(UntilCancelled, StopsTheWorkWhenTheTokenIsCancelled) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  std::optional<bool> finished;
  spawn(io.get_executor(), CancellationToken(), "racer", [&]() -> Awaitable<void> {
    finished = co_await until_cancelled(token, clock.sleep(1h));
  });
  drain(io);
  token.cancel();
  drain(io);
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(*finished);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace kelvo::platform::async
