#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace qiz::forgix::types {

// A wall-clock instant: signed seconds since the Unix epoch and nanoseconds
// added forward in time (1.5 s before the epoch is -2 s and 500,000,000 ns).
// Wider than the system clock, which ends in 2262.
struct SystemTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  static SystemTime from_chrono(std::chrono::system_clock::time_point time);

  friend constexpr auto operator<=>(const SystemTime&, const SystemTime&) = default;
  friend std::string debug_text(const SystemTime& time);
};

}  // namespace qiz::forgix::types
