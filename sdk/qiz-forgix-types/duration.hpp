#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace qiz::forgix::types {

// The SDK's span of time: whole seconds and nanoseconds below one second.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Duration from_secs(std::uint64_t seconds) { return {seconds, 0}; }
  static Duration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
  }
  // A negative span counts as zero.
  static Duration from_chrono(std::chrono::nanoseconds span);

  // The span in the platform's signed 64-bit nanoseconds, held at their
  // maximum when it does not fit (about 292 years).
  std::chrono::nanoseconds saturating_nanoseconds() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// "1.5s", "250ms": the platform's compact duration text.
std::string duration_text(Duration duration);

}  // namespace qiz::forgix::types
