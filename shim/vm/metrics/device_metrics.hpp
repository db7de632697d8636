#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shim/throttle/throttle.hpp"

namespace kelvo::shim::vm::metrics {

// The rate-limiter throttling counts of one VM monitor metrics line: for every
// member named "net_..." or "block_..." whose record decodes and counts
// something, its name and counts. Malformed device records are left out;
// nullopt when the line is not one JSON object and nothing else, or nests
// deeper than the strict JSON reader's limit.
std::optional<std::map<std::string, throttle::DeviceThrottleCounters>> device_throttling(std::string_view line);

}  // namespace kelvo::shim::vm::metrics
