#include "sdk/qiz-forgix-async/sleep.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/clock.hpp"

namespace qiz::forgix::async {

namespace {

namespace asio = boost::asio;
using kelvo::platform::async::TimePoint;

// now + span, held at the clock's last instant rather than wrapping into the
// past: a huge timeout or server-sent delay must mean a long wait, not none.
TimePoint saturating_deadline(TimePoint now, std::chrono::nanoseconds span) {
  if (span > TimePoint::max() - now) return TimePoint::max();
  return now + span;
}

// A sleep whose cancellation is caught.
Sleep quietly(Sleep sleep) {
  try {
    co_await std::move(sleep);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
}

}  // namespace

RuntimeSleep::RuntimeSleep() : RuntimeSleep(kelvo::platform::async::real_clock()) {}

RuntimeSleep::RuntimeSleep(kelvo::platform::async::Clock& clock) : clock_(&clock) {}

Sleep RuntimeSleep::sleep(Duration duration) const {
  return clock_->sleep_until(saturating_deadline(clock_->now(), duration.saturating_nanoseconds()));
}

Sleep RuntimeSleep::quiet_sleep(Duration duration) const { return quietly(sleep(duration)); }

std::optional<TimePoint> RuntimeSleep::real_clock_deadline(Duration duration) const {
  if (clock_ != &kelvo::platform::async::real_clock()) return std::nullopt;
  return saturating_deadline(clock_->now(), duration.saturating_nanoseconds());
}

}  // namespace qiz::forgix::async
