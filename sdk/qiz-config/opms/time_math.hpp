#pragma once

#include <cstdint>
#include <limits>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::config::opms {

// `time` moved on by `span`, held at the latest representable instant when
// the sum does not fit: lifetimes and extensions come from the network.
inline qiz::forgix::types::SystemTime saturating_later_by(qiz::forgix::types::SystemTime time,
                                                          qiz::forgix::types::Duration span) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  constexpr qiz::forgix::types::SystemTime kLatest{kMaxSeconds, 999'999'999u};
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

}  // namespace qiz::config::opms
