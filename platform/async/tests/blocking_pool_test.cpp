#include "platform/async/blocking_pool.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(BlockingPool, BlockedWorkDoesNotHoldUpTimersOnTheIoThread) {
  // One io thread. The pool job blocks until a 10 ms timer on the io thread
  // has fired: if the job ran on the io thread, the timer could never fire.
  asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> timer_fired;
  auto fired = timer_fired.get_future().share();

  auto released = [&]() -> Awaitable<bool> {
    auto wait_for_timer = [fired] { return fired.wait_for(10s) == std::future_status::ready; };
    co_return co_await pool.run(std::move(wait_for_timer));
  };
  auto timer = [&]() -> Awaitable<void> {
    co_await real_clock().sleep(10ms);
    timer_fired.set_value();
  };
  auto both = [&]() -> Awaitable<bool> {
    asio::co_spawn(io, timer(), asio::detached);
    co_return co_await released();
  };
  EXPECT_TRUE(testing::run(io, both()));
}

TEST(BlockingPool, ReturnsValuesAndAThrowingJobBecomesAnError) {
  asio::io_context io;
  BlockingPool pool(2);
  EXPECT_EQ(testing::run(io, pool.run([] { return 6 * 7; })), 42);
  EXPECT_TRUE(testing::run(io, pool.run([] {})));
  // Jobs of every kind that throw: the caller gets an error each time and goes on to the next.
  auto caller = [&pool]() -> Awaitable<std::vector<std::string>> {
    auto value_job = []() -> int { throw std::runtime_error("mkfs failed"); };
    auto void_job = [] { throw std::runtime_error("sync failed"); };
    auto expected_job = []() -> std::expected<void, int> { throw 7; };  // not even an exception class
    std::vector<std::string> errors;
    const auto value = co_await pool.run(std::move(value_job));
    errors.push_back(value ? "value" : value.error().to_string());
    const auto nothing = co_await pool.run(std::move(void_job));
    errors.push_back(nothing ? "value" : nothing.error().to_string());
    const auto expected = co_await pool.run(std::move(expected_job));
    errors.push_back(expected ? "value" : expected.error().to_string());
    co_return errors;
  };
  EXPECT_EQ(testing::run(io, caller()), std::vector<std::string>(3, "background task failed"));
}

TEST(BlockingPool, AResultJobThatThrowsGivesBackgroundTaskFailed) {
  asio::io_context io;
  BlockingPool pool(1);
  auto failing = []() -> Result<int> { throw std::runtime_error("mkfs crashed"); };
  const auto failed = testing::run(io, pool.run(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "background task failed");
  EXPECT_EQ(failed.error().os_errno(), 0);

  // Errors the job returns itself pass through unchanged.
  auto refusing = []() -> Result<void> { return std::unexpected(Error::os(ENOSPC)); };
  const auto refused = testing::run(io, pool.run(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno(), ENOSPC);
}

TEST(BlockingPool, StartsAThreadOnlyWhenAJobFindsNoneFreeUpToItsLimit) {
  asio::io_context io;
  const std::size_t before = thread_count();
  BlockingPool pool(3);
  EXPECT_EQ(thread_count(), before);
  testing::run(io, pool.run([] {}));
  testing::run(io, pool.run([] {}));
  EXPECT_EQ(thread_count(), before + 1);

  // Four jobs that block together: three run at once, on three threads, and
  // the fourth waits for one of them.
  std::atomic<int> running = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished = 0;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        pool.run([&] {
          running.fetch_add(1);
          running.notify_all();
          released.wait();
        }),
        [&](std::exception_ptr failure, Result<void> result) {
          if (!failure && result) finished.fetch_add(1);
        });
  }
  std::thread io_thread([&] {
    io.restart();
    io.run();
  });
  for (int seen = running.load(); seen < 3; seen = running.load()) running.wait(seen);
  EXPECT_EQ(thread_count(), before + 3 + 1);  // and the io thread
  EXPECT_EQ(running.load(), 3);
  release.set_value();
  io_thread.join();
  EXPECT_EQ(running.load(), 4);
  EXPECT_EQ(finished.load(), 4);
}

}  // namespace
}  // namespace kelvo::platform::async
