#pragma once

#include <optional>
#include <string>
#include <string_view>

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
  std::optional<async::TimePoint> deadline;
  std::string deadline_text;  // the error once the deadline has passed

  // Sets a deadline `timeout` from now unless an earlier one is set.
  void limit(async::Duration timeout, std::string_view what) {
    const auto at = clock->now() + timeout;
    if (deadline && *deadline <= at) return;
    deadline = at;
    deadline_text = fmt::format("{} took longer than its timeout of {}", what, duration_text(timeout));
  }
};

// `step`, failed when its time runs out.
template <class T>
Awaitable<Result<T>> timed(Timing timing, Awaitable<Result<T>> step) {
  auto limit = timing.clock->now() + timing.step_timeout;
  const bool deadline_first = timing.deadline && *timing.deadline < limit;
  if (deadline_first) limit = *timing.deadline;
  auto outcome = co_await async::with_deadline(*timing.clock, limit, std::move(step));
  if (outcome) co_return std::move(*outcome);
  if (deadline_first) co_return std::unexpected(Error(timing.deadline_text));
  co_return std::unexpected(
      Error(fmt::format("timed out after {} without progress", duration_text(timing.step_timeout))));
}

}  // namespace kelvo::platform::http::detail
