/*
 * Moves a SystemTime by a signed millisecond count or an unsigned Duration. Both public functions
 * add whole seconds with an overflow check, then hand the raw nanosecond sum to normalised, which
 * brings it back under one second and is the second place where overflow can end the call with
 * nothing.
 */
#include "sdk/qiz-runtime/service_clock_skew/time_shift.hpp"

#include <limits>

namespace qiz::runtime::service_clock_skew {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// seconds + carry from nanos in [0, 2e9); nothing on overflow.
std::optional<types::SystemTime> normalised(std::int64_t seconds, std::int64_t nanos) {
  // A negative shift can bring nanos down to -999'000'000, so a single borrow or carry is enough
  // as long as the inputs hold less than one second of nanos.
  if (nanos < 0) {
    if (__builtin_sub_overflow(seconds, 1, &seconds)) return std::nullopt;
    nanos += kNanosPerSecond;
  } else if (nanos >= kNanosPerSecond) {
    if (__builtin_add_overflow(seconds, 1, &seconds)) return std::nullopt;
    nanos -= kNanosPerSecond;
  }
  return types::SystemTime{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

std::optional<types::SystemTime> shifted_by_millis(types::SystemTime time, std::int64_t millis) {
  // Both quotient and remainder keep the sign of `millis`, so INT64_MIN needs no negation.
  const std::int64_t seconds_part = millis / 1000;
  const std::int64_t nanos_part = millis % 1000 * 1'000'000;
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(time.seconds, seconds_part, &seconds)) return std::nullopt;
  return normalised(seconds, static_cast<std::int64_t>(time.nanos) + nanos_part);
}

std::optional<types::SystemTime> later_by(types::SystemTime time, types::Duration span) {
  // Must come before the cast below, which would turn larger values negative.
  if (span.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(time.seconds, static_cast<std::int64_t>(span.seconds), &seconds)) return std::nullopt;
  return normalised(seconds, static_cast<std::int64_t>(time.nanos) + span.nanos);
}

}  // namespace qiz::runtime::service_clock_skew
