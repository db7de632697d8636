#include "platform/async/spawn.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/strand.hpp"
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

// The cancel lands after the task has started and suspended, while the
// task's registration with its token is still queued behind it on the strand.
TEST(Spawn, CancelBeforeTheRegistrationIsMadeStillEndsTheTask) {
  asio::io_context io;
  CancellationToken token;
  asio::steady_timer far_off(io, 1h);
  bool waiting = false;
  auto task = spawn(io.get_executor(), token, "waiter", [&]() -> Awaitable<void> {
    waiting = true;
    co_await far_off.async_wait(asio::use_awaitable);
  });
  io.run_one();  // the task's start, up to its first suspension; nothing more
  ASSERT_TRUE(waiting);
  ASSERT_FALSE(task.finished());
  token.cancel();
  testing::run(io, task.join(), 5s);
  EXPECT_TRUE(task.finished());
}

// A task that ends before its first wait ends inside the call that started
// it: the io_context has no turn left to run for it.
TEST(StartOnStrand, AQuickTaskLeavesNothingQueued) {
  asio::io_context io;
  bool ran = false;
  const auto quick = [&]() -> Awaitable<void> {
    ran = true;
    co_return;
  };
  asio::post(io, [&] { start_on_strand(strand_on(io.get_executor()), CancellationToken(), "quick", quick()); });
  ASSERT_EQ(io.run_one(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(io.poll(), 0u);
}

TEST(StartOnStrand, ATaskIsCancelledByItsTokenAndItsFailureIsLogged) {
  testing::LogCapture logs;
  asio::io_context io;
  ManualClock clock;
  CancellationToken token;
  bool woke = false;
  const auto sleeper = [&]() -> Awaitable<void> {
    co_await clock.sleep(1h);
    woke = true;
  };
  const auto failing = []() -> Awaitable<void> {
    throw std::runtime_error("pipe closed");
    co_return;
  };
  start_on_strand(strand_on(io.get_executor()), token, "sleeper", sleeper());
  start_on_strand(strand_on(io.get_executor()), token, "failing", failing());
  drain(io);
  ASSERT_EQ(clock.sleepers(), 1u);
  token.cancel();
  drain(io);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_FALSE(woke);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.contains("task failing failed: pipe closed"));
}

// Holds each arriving thread until a second one is inside too; tasks that
// share a strand never are.
struct Meeting {
  bool attend() {
    std::unique_lock lock(mutex);
    ++inside;
    arrived.notify_all();
    return arrived.wait_for(lock, 5s, [&] { return inside >= 2; });
  }

  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
};

class SpawnStrand : public ::testing::TestWithParam<bool> {};

// Spawned from inside a task (whose executor is its strand), or from a
// strand of the caller's, the tasks still get strands of their own.
TEST_P(SpawnStrand, TwoTasksSpawnedFromOneTaskRunConcurrently) {
  const bool from_a_task = GetParam();
  asio::thread_pool pool(3);
  Meeting meeting;
  std::array<bool, 2> met{};
  auto spawn_pair = [&](asio::any_io_executor executor) {
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.push_back(spawn(executor, CancellationToken(), "meeter", [&, i]() -> Awaitable<void> {
        // A task starts on its spawner's thread: step off it first.
        auto own = co_await asio::this_coro::executor;
        co_await asio::post(own, asio::use_awaitable);
        met[i] = meeting.attend();
      }));
    }
    return tasks;
  };
  auto outer = [&]() -> Awaitable<void> {
    asio::any_io_executor executor = asio::make_strand(pool);
    if (from_a_task) executor = co_await asio::this_coro::executor;
    for (auto& task : spawn_pair(executor)) co_await task.join();
  };
  auto caller = spawn(pool.get_executor(), CancellationToken(), "caller", outer);
  testing::run_on(pool.get_executor(), caller.join());
  pool.join();
  EXPECT_EQ(met, (std::array<bool, 2>{true, true}));
}

INSTANTIATE_TEST_SUITE_P(FromATaskOrAStrand, SpawnStrand, ::testing::Bool());

}  // namespace
}  // namespace kelvo::platform::async
