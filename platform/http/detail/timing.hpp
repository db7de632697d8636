#pragma once

#include <optional>

#include <fmt/format.h>

#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::http::detail {

// The time one exchange may take: each step (connect, write, read) gets
// `step_timeout` from its start, and none runs past the overall deadline.
struct Timing {
  async::Clock* clock = nullptr;
  async::Duration step_timeout{};
  std::optional<async::Duration> overall_timeout;
  std::optional<async::TimePoint> deadline;
};

// `step`, failed when its time runs out.
template <class T>
Awaitable<Result<T>> timed(Timing timing, Awaitable<Result<T>> step) {
  auto limit = timing.clock->now() + timing.step_timeout;
  const bool deadline_first = timing.deadline && *timing.deadline < limit;
  if (deadline_first) limit = *timing.deadline;
  auto outcome = co_await async::with_deadline(*timing.clock, limit, std::move(step));
  if (outcome) co_return std::move(*outcome);
  if (deadline_first) {
    co_return std::unexpected(Error(
        fmt::format("the request took longer than its overall timeout of {}", duration_text(*timing.overall_timeout))));
  }
  co_return std::unexpected(
      Error(fmt::format("timed out after {} without progress", duration_text(timing.step_timeout))));
}

}  // namespace kelvo::platform::http::detail
