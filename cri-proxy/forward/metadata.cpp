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

ForwardedFields::ForwardedFields(const ::grpc::ServerContextBase& incoming) : deadline_(incoming.deadline()) {
  append_fields(fields_, incoming.client_metadata());
}

void ForwardedFields::apply_to(::grpc::ClientContext& outgoing) const {
  for (const auto& [name, value] : fields_) outgoing.AddMetadata(name, value);
  outgoing.set_deadline(deadline_);
}

void forward_request_metadata(const ::grpc::ServerContextBase& incoming, ::grpc::ClientContext& outgoing) {
  ForwardedFields(incoming).apply_to(outgoing);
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

namespace {

std::optional<::grpc::Status> limit_status(const ::grpc::ByteBuffer& message, std::string_view direction) {
  if (message.Length() <= kMessageLimit) return std::nullopt;
  return ::grpc::Status(::grpc::StatusCode::OUT_OF_RANGE,
                        fmt::format("Error, {} message length too large: found {} bytes, the limit is: {} bytes",
                                    direction, message.Length(), kMessageLimit));
}

}  // namespace

std::optional<::grpc::Status> decode_limit_status(const ::grpc::ByteBuffer& message) {
  return limit_status(message, "decoded");
}

std::optional<::grpc::Status> encode_limit_status(const ::grpc::ByteBuffer& message) {
  return limit_status(message, "encoded");
}

}  // namespace kelvo::cri_proxy::forward
