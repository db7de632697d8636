#pragma once

#include <cstdint>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime {

// Shifts of an instant by the spans caches deal in (minutes to days), far from
// either end of the range.
inline types::SystemTime later_by(types::SystemTime time, types::Duration span) {
  std::int64_t seconds = time.seconds + static_cast<std::int64_t>(span.seconds);
  std::uint32_t nanos = time.nanos + span.nanos;
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    ++seconds;
  }
  return {seconds, nanos};
}

inline types::SystemTime earlier_by(types::SystemTime time, types::Duration span) {
  std::int64_t seconds = time.seconds - static_cast<std::int64_t>(span.seconds);
  std::int64_t nanos = static_cast<std::int64_t>(time.nanos) - span.nanos;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

// The span from `from` to `to`; zero when `to` is not later.
inline types::Duration span_between(types::SystemTime from, types::SystemTime to) {
  if (to <= from) return {};
  std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - from.nanos;
  std::uint64_t seconds = static_cast<std::uint64_t>(to.seconds) - static_cast<std::uint64_t>(from.seconds);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace qiz::forgix::runtime
