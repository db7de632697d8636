#include "sdk/qiz-forgix-async/sleep.hpp"

#include "platform/async/clock.hpp"

namespace qiz::forgix::async {

namespace {

using kelvo::platform::async::TimePoint;

// now + span, held at the clock's last instant rather than wrapping into the
// past: a huge timeout or server-sent delay must mean a long wait, not none.
TimePoint saturating_deadline(TimePoint now, std::chrono::nanoseconds span) {
  if (span > TimePoint::max() - now) return TimePoint::max();
  return now + span;
}

}  // namespace

RuntimeSleep::RuntimeSleep() : RuntimeSleep(kelvo::platform::async::real_clock()) {}

RuntimeSleep::RuntimeSleep(kelvo::platform::async::Clock& clock) : clock_(&clock) {}

Sleep RuntimeSleep::sleep(Duration duration) const {
  return clock_->sleep_until(saturating_deadline(clock_->now(), duration.saturating_nanoseconds()));
}

}  // namespace qiz::forgix::async
