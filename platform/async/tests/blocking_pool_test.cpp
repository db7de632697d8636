#include "platform/async/blocking_pool.hpp"

#include <future>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

using namespace std::chrono_literals;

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

TEST(BlockingPool, ReturnsValuesAndRethrowsFailures) {
  asio::io_context io;
  BlockingPool pool(2);
  EXPECT_EQ(testing::run(io, pool.run([] { return 6 * 7; })), 42);
  testing::run(io, pool.run([] {}));
  EXPECT_THROW(testing::run(io, pool.run([]() -> int { throw std::runtime_error("mkfs failed"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace kelvo::platform::async
