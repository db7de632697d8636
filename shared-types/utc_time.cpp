#include "shared-types/utc_time.hpp"

#include <fmt/chrono.h>

namespace kelvo::shared_types {

// fmt renders a time_point in the local zone; gmtime's broken-down time is UTC.
std::string utc_seconds_text(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
}

}  // namespace kelvo::shared_types
