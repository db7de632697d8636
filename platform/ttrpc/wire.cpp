#include "platform/ttrpc/wire.hpp"

#include "ttrpc/request.pb.h"

namespace kelvo::platform::ttrpc {

std::string encode_request(std::string_view service, std::string_view method, std::string payload,
                           const CallOptions& options) {
  ::ttrpc::Request request;
  request.set_service(std::string(service));
  request.set_method(std::string(method));
  request.set_payload(std::move(payload));
  request.set_timeout_nano(options.timeout.count());
  for (const auto& [key, value] : options.metadata) {
    auto* entry = request.add_metadata();
    entry->set_key(key);
    entry->set_value(value);
  }
  return request.SerializeAsString();
}

TtrpcResult<Request> decode_request(const std::string& bytes) {
  ::ttrpc::Request message;
  if (!message.ParseFromString(bytes)) return std::unexpected(TtrpcError::others("request does not decode"));
  Request request{std::move(*message.mutable_service()), std::move(*message.mutable_method()),
                  std::move(*message.mutable_payload()), message.timeout_nano(), {}};
  request.metadata.reserve(message.metadata_size());
  for (auto& entry : *message.mutable_metadata()) {
    request.metadata.emplace_back(std::move(*entry.mutable_key()), std::move(*entry.mutable_value()));
  }
  return request;
}

std::string encode_response(const Status& status, std::string payload) {
  ::ttrpc::Response response;
  auto* wire_status = response.mutable_status();
  wire_status->set_code(status.code);
  wire_status->set_message(status.message);
  for (const auto& detail : status.details) {
    if (!wire_status->add_details()->ParseFromString(detail)) wire_status->mutable_details()->RemoveLast();
  }
  response.set_payload(std::move(payload));
  return response.SerializeAsString();
}

TtrpcResult<Response> decode_response(const std::string& bytes) {
  ::ttrpc::Response message;
  if (!message.ParseFromString(bytes)) return std::unexpected(TtrpcError::others("response does not decode"));
  Response response;
  response.status.code = message.status().code();
  response.status.message = message.status().message();
  for (const auto& detail : message.status().details()) response.status.details.push_back(detail.SerializeAsString());
  response.payload = std::move(*message.mutable_payload());
  return response;
}

}  // namespace kelvo::platform::ttrpc
