#include "cri-proxy/forward/metadata.hpp"

#include <array>

#include <fmt/format.h>

namespace kelvo::cri_proxy::forward {

namespace {

void append_fields(Metadata& out, const std::multimap<::grpc::string_ref, ::grpc::string_ref>& fields) {
  for (const auto& [name, value] : fields) {
    const std::string_view key(name.data(), name.size());
    if (!reserved_field(key)) out.emplace_back(std::string(key), std::string(value.data(), value.size()));
  }
}

}  // namespace

bool reserved_field(std::string_view name) {
  return name == "content-type" || name == "te" || name == "user-agent" || name.starts_with("grpc-") ||
         name.starts_with(':');
}

void forward_request_metadata(const ::grpc::ServerContextBase& incoming, ::grpc::ClientContext& outgoing) {
  for (const auto& [name, value] : incoming.client_metadata()) {
    const std::string key(name.data(), name.size());
    if (!reserved_field(key)) outgoing.AddMetadata(key, std::string(value.data(), value.size()));
  }
  outgoing.set_deadline(incoming.deadline());
}

Metadata response_metadata(const ::grpc::ClientContext& call) {
  Metadata fields;
  append_fields(fields, call.GetServerInitialMetadata());
  append_fields(fields, call.GetServerTrailingMetadata());
  return fields;
}

Metadata trailer_fields(const ::grpc::ClientContext& call) {
  Metadata fields;
  append_fields(fields, call.GetServerTrailingMetadata());
  return fields;
}

std::optional<::grpc::Status> decode_limit_status(const ::grpc::ByteBuffer& message) {
  if (message.Length() <= kMessageLimit) return std::nullopt;
  return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                        fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                    message.Length(), kMessageLimit));
}

}  // namespace kelvo::cri_proxy::forward
