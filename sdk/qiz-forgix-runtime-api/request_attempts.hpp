#pragma once

#include <cstdint>
#include <string>

namespace qiz::forgix::runtime_api {

// The number of the attempt in progress, the first being 1; replaced before
// every attempt.
struct RequestAttempts {
  std::uint32_t attempts = 0;

  friend std::string debug_text(const RequestAttempts& value) {
    return "RequestAttempts { attempts: " + std::to_string(value.attempts) + " }";
  }
};

}  // namespace qiz::forgix::runtime_api
