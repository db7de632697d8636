/*
 * Reads wall time through a platform clock and converts it to the SDK's SystemTime, or wraps one
 * fixed instant in a shared handle.
 */
#include "sdk/qiz-forgix-async/time_source.hpp"

#include "platform/async/clock.hpp"

namespace qiz::forgix::async {

SystemTimeSource::SystemTimeSource() : SystemTimeSource(kelvo::platform::async::real_clock()) {}

// Keeps only the address, so the clock must outlive this source.
SystemTimeSource::SystemTimeSource(const kelvo::platform::async::Clock& clock) : clock_(&clock) {}

SystemTime SystemTimeSource::now() const { return SystemTime::from_chrono(clock_->system_now()); }

std::string StaticTimeSource::debug() const { return "StaticTimeSource { time: " + debug_text(time_) + " }"; }

SharedTimeSource shared_static_time_source(SystemTime time) {
  return SharedTimeSource::make<StaticTimeSource>(time);
}

}  // namespace qiz::forgix::async
