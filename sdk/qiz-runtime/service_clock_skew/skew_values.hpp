#pragma once

#include <cstdint>
#include <string>

#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::runtime::service_clock_skew {

namespace types = qiz::forgix::types;

// When the current attempt went to the HTTP client (local clock).
struct TimeRequestSent {
  types::SystemTime time;

  friend std::string debug_text(const TimeRequestSent&) { return "TimeRequestSent"; }
};

// Milliseconds the service's clock is ahead of ours, for the current attempt.
struct AttemptSkew {
  std::int64_t millis = 0;

  friend std::string debug_text(const AttemptSkew&) { return "AttemptSkew"; }
};

// The skew measured on a response, kept with that response.
struct ResponseClockSkew {
  std::int64_t millis = 0;

  friend std::string debug_text(const ResponseClockSkew& skew) {
    return "ResponseClockSkew(" + std::to_string(skew.millis) + ")";
  }
};

}  // namespace qiz::runtime::service_clock_skew
