#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ttrpc/call_options.hpp"
#include "platform/ttrpc/error.hpp"

// The protocol's own messages (Request, Response, google.rpc.Status), kept
// behind plain types so the protobuf classes stay in one file.
namespace kelvo::platform::ttrpc {

struct Request {
  std::string service;
  std::string method;
  std::string payload;
  std::int64_t timeout_nano = 0;
  Metadata metadata;
};

struct Response {
  Status status;
  std::string payload;
};

std::string encode_request(std::string_view service, std::string_view method, std::string payload,
                           const CallOptions& options);
// The bytes of that Request before those of its payload of `payload_size` bytes, which follow them as they are.
std::string encode_request_head(std::string_view service, std::string_view method, std::size_t payload_size,
                                const CallOptions& options);
// The payload is taken out of `bytes` in its own buffer, not copied.
TtrpcResult<Request> decode_request(std::string bytes);

std::string encode_response(const Status& status, std::string payload);
// The bytes of that Response before those of its payload of `payload_size` bytes, which follow them as they are.
std::string encode_response_head(const Status& status, std::size_t payload_size);
// The same for a Response.
TtrpcResult<Response> decode_response(std::string bytes);

}  // namespace kelvo::platform::ttrpc
