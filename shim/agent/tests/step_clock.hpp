#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/async/clock.hpp"

namespace kelvo::shim::agent::testing {

using platform::async::Duration;
using platform::async::TimePoint;

// A manual clock that shows what its sleepers wait for, so that a test can
// tell the monitor's pauses from time limits of calls in flight.
class StepClock final : public platform::async::Clock {
 public:
  TimePoint now() const override { return manual_.now(); }
  std::chrono::system_clock::time_point system_now() const override { return manual_.system_now(); }

  platform::Awaitable<void> sleep_until(TimePoint deadline) override {
    struct Pending {
      StepClock& clock;
      std::multiset<TimePoint>::iterator entry;
      ~Pending() {
        std::lock_guard lock(clock.mutex_);
        clock.pending_.erase(entry);
      }
    };
    std::unique_lock lock(mutex_);
    Pending pending{*this, pending_.insert(deadline)};
    lock.unlock();
    co_await manual_.sleep_until(deadline);
  }

  void advance(Duration duration) { manual_.advance(duration); }

  // Whether something sleeps until exactly `duration` from now.
  bool sleeping_for(Duration duration) const {
    std::lock_guard lock(mutex_);
    return pending_.contains(manual_.now() + duration);
  }

  // The wake-up times still ahead, soonest first.
  std::vector<Duration> pending_waits() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> waits;
    for (TimePoint deadline : pending_) {
      if (deadline > manual_.now()) waits.push_back(deadline - manual_.now());
    }
    return waits;
  }

 private:
  platform::async::ManualClock manual_;
  mutable std::mutex mutex_;
  std::multiset<TimePoint> pending_;
};

// Runs `io` until `done` holds; real time bounds it only to catch a hang.
inline void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("condition not reached in time");
    io.run_one_for(std::chrono::milliseconds(10));
    io.restart();
  }
}

// Advances `clock` over every pause of `pauses` that something sleeps
// through, running `io` in between, until `done` holds.
inline void drive_until(boost::asio::io_context& io, StepClock& clock, const std::vector<Duration>& pauses,
                        const std::function<bool()>& done) {
  for (;;) {
    std::optional<Duration> pause;
    run_until(io, [&] {
      if (done()) return true;
      const auto found = std::ranges::find_if(pauses, [&](Duration d) { return clock.sleeping_for(d); });
      if (found != pauses.end()) pause = *found;
      return pause.has_value();
    });
    if (!pause) return;
    clock.advance(*pause);
  }
}

}  // namespace kelvo::shim::agent::testing
