#pragma once

#include <string>

#include "platform/error/error.hpp"

namespace kelvo::tap_filter {

// Why the TAP egress filter could not be loaded or attached. The error
// carries the display text and, below it, the underlying error.
class TapEgressError {
 public:
  enum class Kind {
    LoadObject,   // parse, relocation, global not found, map creation
    NoProgram,    // the object has no program tap_egress
    LoadProgram,  // the kernel refused it, or it is not a traffic-control classifier
    Attach,       // the attach request failed
  };

  static TapEgressError load_object(platform::Error cause);
  static TapEgressError no_program();
  static TapEgressError load_program(platform::Error cause);
  static TapEgressError attach(platform::Error cause);

  Kind kind() const { return kind_; }
  const platform::Error& error() const { return error_; }
  std::string to_string() const { return error_.to_string(); }

 private:
  TapEgressError(Kind kind, platform::Error error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  platform::Error error_;
};

}  // namespace kelvo::tap_filter
