#pragma once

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
TtrpcResult<Request> decode_request(const std::string& bytes);

std::string encode_response(const Status& status, std::string payload);
TtrpcResult<Response> decode_response(const std::string& bytes);

}  // namespace kelvo::platform::ttrpc
