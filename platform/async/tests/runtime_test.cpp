#include "platform/async/runtime.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace kelvo::platform::async {
namespace {

// Two halves of an `&&`, each stepping off its thread between checks; on a
// bare executor of several threads they would be inside at once.
TEST(Runtime, MainAndTheWorkItAwaitsNeverRunOnTwoThreadsAtOnce) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime);
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  auto half = [&]() -> Awaitable<void> {
    for (int step = 0; step < 300; ++step) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
      inside.fetch_sub(1);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto main = [&]() -> Awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    co_await (half() && half());
    co_return 0;
  };
  EXPECT_EQ((*runtime)->block_on(main()), 0);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace kelvo::platform::async
