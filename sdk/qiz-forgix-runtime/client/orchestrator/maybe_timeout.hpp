#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/asio.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

namespace detail {

namespace asio = boost::asio;

template <class T>
kelvo::platform::Awaitable<T> noting_finish(kelvo::platform::Awaitable<T> body, std::shared_ptr<bool> finished) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    *finished = true;
  } else {
    T result = co_await std::move(body);
    *finished = true;
    co_return result;
  }
}

// Completes when the sleep has elapsed, unless the body finished meanwhile:
// one clock step may wake both, the timer (started first) first, and the
// body must then win. So the timer lets every handler already queued run
// once; a body that finished there leaves this waiting until the race
// cancels it.
inline kelvo::platform::Awaitable<void> expire_unless_finished(async::Sleep sleep, std::shared_ptr<bool> finished) {
  co_await std::move(sleep);
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  if (!*finished) co_return;
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace detail

template <class T>
using TimeoutResult = std::expected<T, runtime_api::MaybeTimeoutError>;

// Runs `body` under the timeout of `config`, when one is in force. The
// sleep is asked for once, here; on expiry the body is dropped where it
// stands. A body finishing in the same clock step as the timer wins.
template <class T>
kelvo::platform::Awaitable<TimeoutResult<T>> run_with_timeout(runtime_api::MaybeTimeoutConfig config,
                                                              kelvo::platform::Awaitable<T> body) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!config.in_force()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      co_return TimeoutResult<void>{};
    } else {
      co_return co_await std::move(body);
    }
  }
  auto finished = std::make_shared<bool>(false);
  async::Sleep sleep = (*config.sleep_impl)->sleep(*config.timeout);
  config.sleep_impl.reset();
  // The timer goes first, so that it is waiting before anything the body starts.
  auto outcome = co_await (detail::expire_unless_finished(std::move(sleep), finished) ||
                           detail::noting_finish(std::move(body), finished));
  if (outcome.index() == 0) {
    co_return std::unexpected(runtime_api::MaybeTimeoutError{config.timeout_kind, *config.timeout});
  }
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(std::get<1>(outcome));
  }
}

}  // namespace qiz::forgix::runtime::client::orchestrator
