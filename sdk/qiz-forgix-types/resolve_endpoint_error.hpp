/*
 * Carries a failed resolution's message and optional cause; to_string gives the message alone, so
 * callers wanting the cause must ask source() or debug_text.
 */
#pragma once

#include <string>

#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/quoted_text.hpp"

namespace qiz::forgix::types {

// An endpoint could not be resolved or applied: a message and the cause.
class ResolveEndpointError {
 public:
  explicit ResolveEndpointError(std::string message, BoxError source = nullptr)
      : message_(std::move(message)), source_(std::move(source)) {}

  std::string to_string() const { return message_; }
  // Null when no cause was given; the pointer is borrowed from this error.
  const SdkError* source() const { return source_.get(); }
  friend std::string debug_text(const ResolveEndpointError& error) {
    return "ResolveEndpointError { message: " + quoted_text(error.message_) +
           ", source: " + (error.source_ ? "Some(" + error.source_->debug() + ")" : "None") + " }";
  }

 private:
  std::string message_;
  BoxError source_;
};

}  // namespace qiz::forgix::types
