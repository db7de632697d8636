#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

// Racing work against time or a token. The loser is cancelled and awaited
// before these return, so work must end promptly when cancelled (every wait
// in this kit does). The work's own exception comes out as it ends.
namespace kelvo::platform::async {

struct TimedOut {
  Duration after;
};

namespace detail {

// co_spawn makes a default value of a result when the work throws: a value
// without one travels in an optional.
template <class T>
inline constexpr bool kSpawnsAsIs = std::is_void_v<T> || std::is_default_constructible_v<T>;

template <class T>
Awaitable<std::optional<T>> in_optional(Awaitable<T> work) {
  co_return co_await std::move(work);
}

template <class T>
auto spawn_deferred(const asio::any_io_executor& executor, Awaitable<T> work) {
  if constexpr (kSpawnsAsIs<T>) {
    return asio::co_spawn(executor, std::move(work), asio::deferred);
  } else {
    return asio::co_spawn(executor, in_optional(std::move(work)), asio::deferred);
  }
}

}  // namespace detail

// `work`'s outcome, or `lost` when `event` happens first. `event` yields true
// when it happened and false, throwing nothing, when cancelled: the loser's
// cancellation costs no exception. A cancellation from outside reaches both,
// and the work's outcome comes out.
template <class T, class E>
Awaitable<std::expected<T, E>> unless(Awaitable<T> work, Awaitable<bool> event, E lost) {
  const auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(detail::spawn_deferred(executor, std::move(work)),
                                                      asio::co_spawn(executor, std::move(event), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if constexpr (std::is_void_v<T>) {
    auto [order, work_error, event_error, happened] = co_await std::move(race);
    if (order[0] == 1 && !event_error && happened) co_return std::unexpected(std::move(lost));
    if (work_error) std::rethrow_exception(work_error);
    co_return std::expected<void, E>{};
  } else {
    auto [order, work_error, value, event_error, happened] = co_await std::move(race);
    if (order[0] == 1 && !event_error && happened) co_return std::unexpected(std::move(lost));
    if (work_error) std::rethrow_exception(work_error);
    if constexpr (detail::kSpawnsAsIs<T>) {
      co_return std::move(value);
    } else {
      co_return std::move(*value);
    }
  }
}

// The time runs from the call.
template <class T>
Awaitable<std::expected<T, TimedOut>> with_timeout(Clock& clock, Duration timeout, Awaitable<T> work) {
  return unless(std::move(work), clock.sleep_until_quietly(clock.now() + timeout), TimedOut{timeout});
}

// `work`, abandoned at `deadline` (at once when that has passed).
template <class T>
Awaitable<std::expected<T, TimedOut>> with_deadline(Clock& clock, TimePoint deadline, Awaitable<T> work) {
  return unless(std::move(work), clock.sleep_until_quietly(deadline), TimedOut{deadline - clock.now()});
}

// The result of `work`, or nullopt when `token` is cancelled first.
template <class T>
Awaitable<std::optional<T>> until_cancelled(const CancellationToken& token, Awaitable<T> work) {
  auto outcome = co_await unless(std::move(work), token.cancelled_quietly(), std::monostate{});
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

// True when `work` finished, false when `token` was cancelled first.
inline Awaitable<bool> until_cancelled(const CancellationToken& token, Awaitable<void> work) {
  co_return (co_await unless(std::move(work), token.cancelled_quietly(), std::monostate{})).has_value();
}

}  // namespace kelvo::platform::async
