#pragma once

#include <cstdint>
#include <optional>

#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::runtime::service_clock_skew {

namespace types = qiz::forgix::types;

// `time` moved by `millis` (negative: back); nothing when the result leaves
// the range of SystemTime.
std::optional<types::SystemTime> shifted_by_millis(types::SystemTime time, std::int64_t millis);

// `time` plus `span`; nothing when the result leaves the range of SystemTime.
std::optional<types::SystemTime> later_by(types::SystemTime time, types::Duration span);

// `time` moved by the skew, or `time` itself when that would overflow.
inline types::SystemTime skewed(types::SystemTime time, std::int64_t millis) {
  return shifted_by_millis(time, millis).value_or(time);
}

}  // namespace qiz::runtime::service_clock_skew
