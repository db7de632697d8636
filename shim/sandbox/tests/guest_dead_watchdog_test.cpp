/*
 * Runs the watchdog coroutine on a manual clock and checks when it asks for the shim's exit. The
 * fixture spawns it with two tokens: one that reports the guest's death, and one that requests the
 * exit, which a test may also cancel itself. After each cancel or clock step the io_context is
 * drained, so the coroutine has reacted before a test looks at the tokens, the task or the log.
 */
#include "shim/sandbox/guest_dead_watchdog.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::sandbox {
namespace {

using namespace std::chrono_literals;
using platform::async::CancellationToken;
using platform::testing::drain;

constexpr std::string_view kLine = "guest dead for >60s, self-terminating shim to trigger cleanup";

class GuestDeadWatchdog : public ::testing::Test {
 protected:
  GuestDeadWatchdog() {
    task_.emplace(platform::async::spawn(io_.get_executor(), CancellationToken(), "watchdog",
                                         guest_dead_watchdog(guest_dead_, exit_requested_, kGuestDeadGrace, clock_)));
    // Lets the coroutine reach its first wait before the test body acts.
    drain(io_);
  }

  // Moving the clock only makes sleeps due; the drain runs what they wake.
  void advance(platform::async::Duration by) {
    clock_.advance(by);
    drain(io_);
  }

  platform::testing::LogCapture logs_;
  boost::asio::io_context io_;
  platform::async::ManualClock clock_;
  CancellationToken guest_dead_;
  CancellationToken exit_requested_;
  std::optional<platform::async::TaskHandle> task_;
};

TEST_F(GuestDeadWatchdog, EndsTheShimSixtySecondsAfterTheGuestDied) {
  advance(10min);  // nothing happens while the guest lives
  guest_dead_.cancel();
  drain(io_);
  // 59s and then 1s make exactly the 60s grace; the ten minutes before the death do not count.
  advance(59s);
  EXPECT_FALSE(exit_requested_.is_cancelled());
  advance(1s);
  EXPECT_TRUE(exit_requested_.is_cancelled());
  EXPECT_TRUE(task_->finished());
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, kLine);
  EXPECT_EQ(lines[0].level, platform::log::Level::Info);
}

TEST_F(GuestDeadWatchdog, AnExitRequestedWithinTheGraceEndsItSilently) {
  guest_dead_.cancel();
  drain(io_);
  advance(59s);
  exit_requested_.cancel();
  drain(io_);
  EXPECT_TRUE(task_->finished());
  advance(10s);
  EXPECT_FALSE(logs_.contains(kLine));
}

TEST_F(GuestDeadWatchdog, AnExitBeforeTheGuestDiesEndsIt) {
  exit_requested_.cancel();
  drain(io_);
  EXPECT_TRUE(task_->finished());
  // No sleep is left behind on the clock.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

}  // namespace
}  // namespace kelvo::shim::sandbox
