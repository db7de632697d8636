#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime_api {

// A component with the name of the builder that set it.
template <class Handle>
struct Tracked {
  std::string_view origin;
  Handle value;

  friend std::string debug_text(const Tracked& tracked) {
    return fmt::format("Tracked {{ _origin: {:?}, value: {} }}", tracked.origin, types::debug_string(tracked.value));
  }
};

}  // namespace qiz::forgix::runtime_api
