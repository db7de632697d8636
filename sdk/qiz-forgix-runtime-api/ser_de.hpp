#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/erased_values.hpp"
#include "sdk/qiz-forgix-runtime-api/http_request.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-runtime-api/orchestrator_error.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

// Turns the operation input into its HTTP request.
class SerializeRequest {
 public:
  virtual ~SerializeRequest() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<HttpRequest, types::BoxError> serialize_input(Input input, types::ConfigBag& cfg) const = 0;
};

using SharedRequestSerializer = types::SharedHandle<SerializeRequest, "SharedRequestSerializer">;

using DeserializeResult = std::expected<Output, OrchestratorError>;

// Turns the HTTP response into the output or the modelled error.
class DeserializeResponse {
 public:
  virtual ~DeserializeResponse() = default;
  virtual std::string debug() const = 0;
  // A result without reading the body into memory, or nothing to have the
  // orchestrator read it first.
  virtual std::optional<DeserializeResult> deserialize_streaming(HttpResponse&) const { return std::nullopt; }
  // `response` holds its whole body in memory. What it writes goes into
  // `span`, the span of the call's deserialization.
  virtual DeserializeResult deserialize_nonstreaming(const HttpResponse& response,
                                                     const kelvo::platform::log::Span& span) const = 0;
};

using SharedResponseDeserializer = types::SharedHandle<DeserializeResponse, "SharedResponseDeserializer">;

}  // namespace qiz::forgix::runtime_api
