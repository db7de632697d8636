#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/asio.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"

namespace qiz::forgix::async {

// What a raced body gives: its value, std::monostate for a body of none.
template <class T>
using Finished = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The sleep to race against: a RuntimeSleep's quiet form, so that the race
// cancelling it once the body has won costs no exception; any other sleep
// as it is.
Sleep sleep_for_race(const AsyncSleep& sleep, Duration duration);

namespace detail {

namespace asio = boost::asio;

template <class T>
kelvo::platform::Awaitable<Finished<T>> noting_finish(kelvo::platform::Awaitable<T> body,
                                                      std::shared_ptr<bool> finished) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    *finished = true;
    co_return std::monostate{};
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
// cancels it. A quiet sleep that ends cancelled either lost (the body
// finished) or was cancelled from outside, which must not read as expiry.
inline kelvo::platform::Awaitable<void> expire_unless_finished(Sleep sleep, std::shared_ptr<bool> finished) {
  co_await std::move(sleep);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    if (*finished) co_return;
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  if (!*finished) co_return;
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace detail

// `body` raced against `sleep` (see sleep_for_race): the body's result, or
// none when the sleep ran out first, the body then dropped where it stands.
// A body finishing in the same clock step as the sleep wins. Runs on a
// strand, as the awaitable operators need.
template <class T>
kelvo::platform::Awaitable<std::optional<Finished<T>>> race_sleep(kelvo::platform::Awaitable<T> body, Sleep sleep) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto finished = std::make_shared<bool>(false);
  // The timer goes first, so that it is waiting before anything the body starts.
  auto outcome = co_await (detail::expire_unless_finished(std::move(sleep), finished) ||
                           detail::noting_finish(std::move(body), finished));
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::move(std::get<1>(outcome));
}

}  // namespace qiz::forgix::async
