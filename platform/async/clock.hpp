#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/async/asio.hpp"
#include "platform/async/detail/wait_queue.hpp"

namespace kelvo::platform::async {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Time as components read it, so that tests can drive timers by hand.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Completes at `deadline`; cancellable through the awaiting coroutine.
  virtual Awaitable<void> sleep_until(TimePoint deadline) = 0;
  // sleep_until(), but true at `deadline` and false when cancelled first,
  // which then throws nothing: for a sleep that is raced and mostly loses.
  virtual Awaitable<bool> sleep_until_quietly(TimePoint deadline);

  Awaitable<void> sleep(Duration duration) { return sleep_until(now() + duration); }
};

// The process's clocks and Asio timers.
class RealClock final : public Clock {
 public:
  // Clock
  TimePoint now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  Awaitable<void> sleep_until(TimePoint deadline) override;
  Awaitable<bool> sleep_until_quietly(TimePoint deadline) override;
};

// The shared real clock.
Clock& real_clock();

// Time that moves only when a test advances it. Sleepers whose deadline is
// reached wake in deadline order (ties in the order they started) and resume
// on their own executors: run the io_context after advancing.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       std::chrono::system_clock::time_point system_start = std::chrono::system_clock::time_point{} +
                                                                           std::chrono::days(20000));

  void advance(Duration duration);

  // How many coroutines are sleeping on this clock.
  std::size_t sleepers() const;

  // Clock
  TimePoint now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  Awaitable<void> sleep_until(TimePoint deadline) override;
  Awaitable<bool> sleep_until_quietly(TimePoint deadline) override;

 private:
  struct State {
    std::mutex mutex;
    TimePoint now;
    std::chrono::system_clock::duration system_offset;
    detail::WaitQueue<TimePoint> sleepers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::platform::async
