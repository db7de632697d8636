#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::platform::ttrpc {

// Request metadata: key/value pairs in order; a key may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct CallOptions {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  CallOptions(std::chrono::nanoseconds t = {}, Metadata m = {}) : timeout(t), metadata(std::move(m)) {}

  // Time the callee has; zero means no limit.
  std::chrono::nanoseconds timeout{0};
  Metadata metadata;
};

// Who streams in a streaming call.
enum class StreamKind {
  ClientStreaming,  // many requests, one reply
  ServerStreaming,  // one request, many replies
  Bidirectional,
};

}  // namespace kelvo::platform::ttrpc
