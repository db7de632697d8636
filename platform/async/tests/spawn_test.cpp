#include "platform/async/spawn.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;
using testing::drain;

TEST(Spawn, LogsAnEscapedExceptionWithTheTaskName) {
  testing::LogCapture logs;
  asio::io_context io;
  auto task = spawn(io.get_executor(), CancellationToken(), "exit monitor", []() -> Awaitable<void> {
    throw std::runtime_error("pipe closed");
    co_return;
  });
  drain(io);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(logs.contains("task exit monitor failed: pipe closed"));
}

TEST(Spawn, CancellationIsNotAFailure) {
  testing::LogCapture logs;
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  auto task = spawn(io.get_executor(), token, "sleeper", clock.sleep(1h));
  drain(io);
  token.cancel();
  drain(io);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Spawn, AlreadyCancelledTokenMeansTheTaskNeverRuns) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto task = spawn(io.get_executor(), token, "late", [&]() -> Awaitable<void> {
    ran = true;
    co_return;
  });
  testing::run(io, task.join());
  EXPECT_FALSE(ran);
}

TEST(Spawn, CancelledTaskStopsAtItsNextSuspension) {
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  int steps = 0;
  auto task = spawn(io.get_executor(), token, "stepper", [&]() -> Awaitable<void> {
    for (;;) {
      ++steps;
      co_await clock.sleep(1s);
    }
  });
  drain(io);
  clock.advance(1s);
  drain(io);
  EXPECT_EQ(steps, 2);
  token.cancel();
  testing::run(io, task.join());
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace kelvo::platform::async
