#pragma once

#include <string>
#include <variant>

#include "platform/bytes/bytes.hpp"

namespace qiz::forgix::runtime_api {

// Whether an operation's request body is read into memory before the first
// attempt. An operation that wants the body whole stores Requested; try_op
// then reads it, puts it back as a retryable body and stores Loaded.
struct LoadedRequestBody {
  struct NotNeeded {};
  struct Requested {};
  struct Loaded {
    kelvo::platform::bytes::Bytes bytes;
  };

  std::variant<NotNeeded, Requested, Loaded> state;

  // A body may carry secrets: Loaded shows only its length.
  friend std::string debug_text(const LoadedRequestBody& value) {
    if (std::holds_alternative<NotNeeded>(value.state)) return "NotNeeded";
    if (std::holds_alternative<Requested>(value.state)) return "Requested";
    return "Loaded(" + std::to_string(std::get<Loaded>(value.state).bytes.size()) + " bytes)";
  }
};

}  // namespace qiz::forgix::runtime_api
