/*
 * Converts system clock times to the wider SystemTime and renders them.
 */
#include "sdk/qiz-forgix-types/system_time.hpp"

#include <fmt/format.h>

namespace qiz::forgix::types {

SystemTime SystemTime::from_chrono(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Rounds down, not towards zero, so nanos stays non-negative: -0.25 s becomes -1 s and
  // 750,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count())};
}

std::string debug_text(const SystemTime& time) {
  return fmt::format("SystemTime {{ seconds: {}, nanos: {} }}", time.seconds, time.nanos);
}

}  // namespace qiz::forgix::types
