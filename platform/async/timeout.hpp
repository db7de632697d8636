#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

// Racing work against time or a token. The loser is cancelled and awaited
// before these return, so work must end promptly when cancelled (every wait
// in this kit does).
namespace kelvo::platform::async {

struct TimedOut {
  Duration after;
};

namespace detail {

template <class T>
Awaitable<std::expected<T, TimedOut>> race_with_sleep(Awaitable<T> work, Awaitable<void> sleep, Duration after) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || std::move(sleep));
  if (outcome.index() == 1) co_return std::unexpected(TimedOut{after});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(outcome));
  }
}

}  // namespace detail

// The time runs from the call.
template <class T>
Awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Duration timeout, Awaitable<T> work) {
  return detail::race_with_sleep(std::move(work), clock.sleep(timeout), timeout);
}

// `work`, abandoned at `deadline` (at once when that has passed).
template <class T>
Awaitable<std::expected<T, TimedOut>> with_deadline(Clock& clock, TimePoint deadline, Awaitable<T> work) {
  return detail::race_with_sleep(std::move(work), clock.sleep_until(deadline), deadline - clock.now());
}

// The result of `work`, or nullopt when `token` is cancelled first.
template <class T>
Awaitable<std::optional<T>> until_cancelled(const CancellationToken& token, Awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || token.cancelled());
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// True when `work` finished, false when `token` was cancelled first.
inline Awaitable<bool> until_cancelled(const CancellationToken& token, Awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || token.cancelled());
  co_return outcome.index() == 0;
}

}  // namespace kelvo::platform::async
