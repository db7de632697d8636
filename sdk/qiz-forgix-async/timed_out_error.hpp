#pragma once

#include <string>

namespace qiz::forgix::async {

// The cause every SDK timeout reports; callers find it in an error's chain.
struct TimedOutError {
  std::string to_string() const { return "timed out"; }
  friend std::string debug_text(const TimedOutError&) { return "TimedOutError"; }
};

}  // namespace qiz::forgix::async
