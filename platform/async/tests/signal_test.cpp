#include "platform/async/signal.hpp"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/testing/run.hpp"

namespace kelvo::platform::async {
namespace {

TEST(SignalHandlers, AFailedInstallNamesTheSignal) {
  struct Case {
    std::vector<int> signals;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{SIGKILL}, "SIGKILL handler: Invalid argument (os error 22)"},
      {{SIGUSR2, SIGSTOP}, "SIGSTOP handler: Invalid argument (os error 22)"},
      {{4096}, "signal 4096 handler: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const auto result = testing::run(io, wait_for_signal(c.signals));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.expected);
  }
  EXPECT_EQ(signal_handler_context(SIGTERM), "SIGTERM handler");
  EXPECT_EQ(signal_handler_context(SIGINT), "SIGINT handler");
}

// Posted first, the raise runs once the handlers are installed and the wait has begun.
Awaitable<Result<int>> raise_after_install(asio::io_context& io, std::vector<int> signals, int raised) {
  asio::post(io, [raised] { ::raise(raised); });
  co_return co_await wait_for_signal(std::move(signals));
}

TEST(SignalHandlers, CompletesWithTheDeliveredSignal) {
  asio::io_context io;
  const auto result = testing::run(io, raise_after_install(io, {SIGUSR2, SIGUSR1}, SIGUSR1));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(*result, SIGUSR1);
}

}  // namespace
}  // namespace kelvo::platform::async
