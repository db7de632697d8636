#pragma once

#include <chrono>
#include <string>

namespace kelvo::shared_types {

// `time` as "2024-01-02T03:04:05" in UTC whatever the local time zone; the
// fraction of the second is dropped.
std::string utc_seconds_text(std::chrono::system_clock::time_point time);

}  // namespace kelvo::shared_types
