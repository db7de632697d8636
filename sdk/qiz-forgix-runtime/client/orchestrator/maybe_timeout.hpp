#pragma once

#include "platform/async/asio.hpp"
#include "sdk/qiz-forgix-async/race.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

namespace qiz::forgix::runtime::client::orchestrator {

// Runs `body` under the timeout of `config`, which is in force: the body's
// result, or none when the timeout ran out and the body was dropped where it
// stands. The sleep is asked for once, here. A body finishing in the same
// clock step as the timer wins. A plain function, so that the race is the
// only frame between the caller and the body.
template <class T>
auto run_with_timeout(const runtime_api::MaybeTimeoutConfig& config, kelvo::platform::Awaitable<T> body) {
  return async::race_sleep(std::move(body), async::sleep_for_race(**config.sleep_impl, *config.timeout));
}

// What a timeout of `config` that ran out gives.
inline runtime_api::MaybeTimeoutError timed_out(const runtime_api::MaybeTimeoutConfig& config) {
  return {config.timeout_kind, *config.timeout};
}

}  // namespace qiz::forgix::runtime::client::orchestrator
