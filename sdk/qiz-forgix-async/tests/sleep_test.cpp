/*
 * Tests RuntimeSleep on a manual clock, where time moves only when a test advances it. The fixture
 * awaits a sleep in a task spawned with a cancellation token, and the task stores in done_at how
 * far the clock has moved since start. Moving the clock or cancelling the token is followed by a
 * drain, which lets the task react before done_at or the sleeper count is read.
 */
#include "sdk/qiz-forgix-async/sleep.hpp"

#include <limits>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"

namespace qiz::forgix::async {
namespace {

using namespace std::chrono_literals;
namespace platform_async = kelvo::platform::async;
using kelvo::platform::testing::drain;

// A RuntimeSleep on a manual clock, awaited by a task of its own.
class ForgixSleepFixture : public ::testing::Test {
 protected:
  // Awaits `sleep` in a task once the clock has moved by `await_after`.
  void await_in_task(Sleep sleep, platform_async::Duration await_after = 0s) {
    clock.advance(await_after);
    platform_async::spawn(io.get_executor(), token, "sleeper",
                          [this, sleep = std::make_shared<Sleep>(std::move(sleep))]() -> Sleep {
                            co_await std::move(*sleep);
                            done_at = clock.now() - start;
                          });
    drain(io);
  }

  void advance(platform_async::Duration by) {
    clock.advance(by);
    drain(io);
  }

  boost::asio::io_context io;
  platform_async::ManualClock clock;
  platform_async::TimePoint start = clock.now();
  platform_async::CancellationToken token;
  SharedAsyncSleep sleeper = SharedAsyncSleep::make<RuntimeSleep>(clock);
  std::optional<platform_async::Duration> done_at;
};

using ForgixSleep = ForgixSleepFixture;

TEST_F(ForgixSleep, CountsFromTheCallNotTheFirstAwait) {
  // The argument sets the deadline at start + 2s before the helper advances 1s; 1s + 999ms is then
  // 1ms short. Counted from the await, the end would be 3s.
  await_in_task(sleeper->sleep(Duration::from_secs(2)), 1s);
  advance(999ms);
  EXPECT_FALSE(done_at);
  advance(1ms);
  EXPECT_EQ(done_at, 2s);
}

TEST_F(ForgixSleep, CancelledTaskLeavesNoSleeper) {
  await_in_task(sleeper->sleep(Duration::from_secs(60)));
  EXPECT_EQ(clock.sleepers(), 1u);
  token.cancel();
  drain(io);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(done_at);
}

TEST_F(ForgixSleep, DurationBeyondTheClockNeverElapses) {
  // Too long for the clock, so the deadline is held at TimePoint::max() instead of wrapping into
  // the past.
  await_in_task(sleeper->sleep(Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}));
  advance(std::chrono::years(100));
  EXPECT_FALSE(done_at);
  EXPECT_EQ(clock.sleepers(), 1u);
  // Ends the waiting task while clock still exists: io, declared first, is destroyed after it.
  token.cancel();
  drain(io);
}

TEST_F(ForgixSleep, RendersItsName) { EXPECT_EQ(debug_text(sleeper), "SharedAsyncSleep(RuntimeSleep)"); }

}  // namespace
}  // namespace qiz::forgix::async
