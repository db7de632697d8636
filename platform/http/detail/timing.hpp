#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/error/error.hpp"
#include "platform/http/failure.hpp"

namespace kelvo::platform::http::detail {

// A step timeout of Duration::max() sets none.
inline async::TimePoint step_due(async::TimePoint start, async::Duration timeout) {
  return timeout == async::Duration::max() ? async::TimePoint::max() : start + timeout;
}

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

// Keeps the steps of an exchange within their `Timing` with one timer for a
// whole run of steps instead of one per step: starting a step only moves its
// due time, and the one sleeper, when it wakes to a due time moved on, sleeps
// again. Steps outside a run are raced against a timer of their own, and
// nothing is raced while no step has a limit: such work is awaited as it is,
// without a coroutine around it.
//
// The work is a std::expected whose error is an Error or a Failure, or a
// socket's read as (error code, bytes). When its time runs out it gives that
// error (timed_out for a read) and `timed_out()` holds until the next step;
// `expired()` is then the error to report.
class StepWatch {
 public:
  explicit StepWatch(Timing timing, std::optional<async::Duration> connect_timeout = std::nullopt)
      : timing_(std::move(timing)), connect_timeout_(connect_timeout) {}

  Timing& timing() { return timing_; }

  // `work` as one step, named `context` in the error of its timeout.
  template <class T>
  Awaitable<T> step(Awaitable<T> work, std::string_view context = {}) {
    start(context, std::nullopt, false);
    return within(std::move(work));
  }

  // The step that opens a connection, within the connect timeout when set.
  template <class T>
  Awaitable<T> connect(Awaitable<T> work) {
    start({}, connect_timeout_, true);
    return within(std::move(work));
  }

  // `work` and every step inside it under one timer.
  template <class T>
  Awaitable<T> run(Awaitable<T> work) {
    timed_out_ = false;
    if (!timing_.deadline && timing_.step_timeout == async::Duration::max()) return work;
    return running(std::move(work));
  }

  // Whether the last step, or run, ended because its time ran out.
  bool timed_out() const { return timed_out_; }

  // The error of the step whose time ran out, in that step's context.
  Error expired() const {
    Error error(deadline_first_ ? timing_.deadline_text
                : connecting_   ? fmt::format("connect timed out after {}", duration_text(step_timeout_))
                                : fmt::format("timed out after {} without progress", duration_text(step_timeout_)));
    if (context_.empty()) return error;
    return std::move(error).with_context(std::string(context_));
  }

 private:
  struct Running {
    ~Running() { watch->running_ = false; }
    StepWatch* watch;
  };

  void start(std::string_view context, std::optional<async::Duration> timeout, bool connecting) {
    timed_out_ = false;
    context_ = context;
    connecting_ = connecting;
    step_timeout_ = timeout.value_or(timing_.step_timeout);
    // A step without a limit of its own needs no reading of the clock.
    due_ = step_timeout_ == async::Duration::max() ? async::TimePoint::max()
                                                   : step_due(timing_.clock->now(), step_timeout_);
    deadline_first_ = timing_.deadline && *timing_.deadline < due_;
    if (deadline_first_) due_ = *timing_.deadline;
  }

  // Inside a run the run's timer covers the step.
  template <class T>
  Awaitable<T> within(Awaitable<T> work) {
    if (running_ || due_ == async::TimePoint::max()) return work;
    return guarded(std::move(work));
  }

  template <class T>
  Awaitable<T> running(Awaitable<T> work) {
    running_ = true;
    const Running scope{this};
    co_return co_await guarded(std::move(work));
  }

  template <class T>
  Awaitable<T> guarded(Awaitable<T> work) {
    auto outcome = co_await async::unless(std::move(work), expire(), std::monostate{});
    timed_out_ = !outcome;
    if (timed_out_) co_return timed_out_value<T>();
    co_return std::move(*outcome);
  }

  template <class T>
  T timed_out_value() const {
    if constexpr (std::is_same_v<T, std::tuple<boost::system::error_code, std::size_t>>) {
      // A socket's own read: `timed_out()` tells its caller, the code only that it ended.
      return T(boost::asio::error::timed_out, 0);
    } else if constexpr (std::is_same_v<typename T::error_type, Failure>) {
      return T(std::unexpect, Failure{FailureKind::Timeout, expired()});
    } else {
      return T(std::unexpect, expired());
    }
  }

  // True once the running step's time has run out, false when cancelled. A
  // later step's due time is at least the step timeout after the sleep began
  // (the connect step, which may be shorter, is never part of a run), so no
  // sleep runs past it.
  Awaitable<bool> expire() {
    for (;;) {
      const auto now = timing_.clock->now();
      if (now >= due_) co_return true;
      const bool slept =
          co_await timing_.clock->sleep_until_quietly(std::min(due_, step_due(now, timing_.step_timeout)));
      if (!slept) co_return false;
    }
  }

  Timing timing_;
  std::optional<async::Duration> connect_timeout_;
  async::Duration step_timeout_{};
  async::TimePoint due_{};
  bool deadline_first_ = false;
  bool connecting_ = false;
  bool running_ = false;
  bool timed_out_ = false;
  std::string_view context_;
};

}  // namespace kelvo::platform::http::detail
