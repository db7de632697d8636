#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime {

// `time` moved on by `span`, held at the latest representable instant when
// the sum does not fit: lifetimes and extensions may come from the network.
inline types::SystemTime later_by(types::SystemTime time, types::Duration span) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  constexpr types::SystemTime kLatest{kMaxSeconds, 999'999'999u};
  std::uint32_t nanos = time.nanos + span.nanos;
  std::uint64_t carry = 0;
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    carry = 1;
  }
  // Room left before the largest second, as an unsigned count (time.seconds may be negative).
  const std::uint64_t room = static_cast<std::uint64_t>(kMaxSeconds) - static_cast<std::uint64_t>(time.seconds);
  if (span.seconds > room || carry > room - span.seconds) return kLatest;
  return {static_cast<std::int64_t>(static_cast<std::uint64_t>(time.seconds) + span.seconds + carry), nanos};
}

// Shifts back by the spans caches deal in (minutes to days), far from the
// start of the range.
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

// How long ago `expiry` passed at `now`: "Ok(<span>)", or, when it is still
// ahead (a value inside its buffer time), "Err(SystemTimeError(<span>))".
inline std::string expiry_delta_text(types::SystemTime expiry, types::SystemTime now) {
  if (expiry <= now) return "Ok(" + types::duration_text(span_between(expiry, now)) + ")";
  return "Err(SystemTimeError(" + types::duration_text(span_between(now, expiry)) + "))";
}

}  // namespace qiz::forgix::runtime
