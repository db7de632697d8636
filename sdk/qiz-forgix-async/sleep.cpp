#include "sdk/qiz-forgix-async/sleep.hpp"

#include "platform/async/clock.hpp"

namespace qiz::forgix::async {

namespace {

using kelvo::platform::async::TimePoint;

// The end of a wait of `duration` from now, held at the clock's last instant
// rather than wrapping into the past: a huge timeout or server-sent delay
// must mean a long wait, not none.
TimePoint deadline_after(const kelvo::platform::async::Clock& clock, Duration duration) {
  const TimePoint now = clock.now();
  const std::chrono::nanoseconds span = duration.saturating_nanoseconds();
  if (span > TimePoint::max() - now) return TimePoint::max();
  return now + span;
}

// The clock's quiet sleep. Whether it ran out or was cancelled, the race
// that cancels it knows already.
Sleep quietly_until(kelvo::platform::async::Clock& clock, TimePoint deadline) {
  co_await clock.sleep_until_quietly(deadline);
}

}  // namespace

RuntimeSleep::RuntimeSleep() : RuntimeSleep(kelvo::platform::async::real_clock()) {}

RuntimeSleep::RuntimeSleep(kelvo::platform::async::Clock& clock) : clock_(&clock) {}

Sleep RuntimeSleep::sleep(Duration duration) const { return clock_->sleep_until(deadline_after(*clock_, duration)); }

Sleep RuntimeSleep::quiet_sleep(Duration duration) const {
  return quietly_until(*clock_, deadline_after(*clock_, duration));
}

std::optional<TimePoint> RuntimeSleep::real_clock_deadline(Duration duration) const {
  if (clock_ != &kelvo::platform::async::real_clock()) return std::nullopt;
  return deadline_after(*clock_, duration);
}

}  // namespace qiz::forgix::async
