#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "platform/async/asio.hpp"
#include "sdk/qiz-forgix-async/race.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

template <class T>
using TimeoutResult = std::expected<T, runtime_api::MaybeTimeoutError>;

// Runs `body` under the timeout of `config`, when one is in force. The
// sleep is asked for once, here; on expiry the body is dropped where it
// stands. A body finishing in the same clock step as the timer wins.
template <class T>
kelvo::platform::Awaitable<TimeoutResult<T>> run_with_timeout(runtime_api::MaybeTimeoutConfig config,
                                                              kelvo::platform::Awaitable<T> body) {
  if (!config.in_force()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      co_return TimeoutResult<void>{};
    } else {
      co_return co_await std::move(body);
    }
  }
  async::RaceSleep sleep = async::sleep_for_race(**config.sleep_impl, *config.timeout);
  config.sleep_impl.reset();
  auto finished = co_await async::race_sleep(std::move(body), std::move(sleep));
  if (!finished) co_return std::unexpected(runtime_api::MaybeTimeoutError{config.timeout_kind, *config.timeout});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(*finished);
  }
}

}  // namespace qiz::forgix::runtime::client::orchestrator
