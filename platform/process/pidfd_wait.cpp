/*
 * Suspends a coroutine until a process has ended. The answer comes from a poll of the pidfd that
 * does not block; the reactor and a timer only give a reason to poll again.
 */
#include "platform/process/pidfd_wait.hpp"

#include <poll.h>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::platform::process {

namespace {

namespace asio = boost::asio;

constexpr auto kRecheck = std::chrono::seconds(1);

bool ended(int pidfd) {
  pollfd readable{pidfd, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0;
}

}  // namespace

Awaitable<void> wait_for_exit(asio::posix::stream_descriptor& pidfd) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer recheck(co_await asio::this_coro::executor);
  while (!ended(pidfd.native_handle())) {
    recheck.expires_after(kRecheck);
    auto readable = pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    auto tick = recheck.async_wait(asio::use_awaitable);
    // Whichever completes first cancels the other, so neither wait is left pending when the loop
    // polls again.
    co_await (std::move(readable) || std::move(tick));
  }
}

}  // namespace kelvo::platform::process
