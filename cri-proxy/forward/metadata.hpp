#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include "cri-proxy/forward/outcome.hpp"

namespace kelvo::cri_proxy::forward {

// The largest message taken or given in either direction: 16 MiB.
inline constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

// Fields the gRPC protocol keeps to itself: content-type, te, user-agent,
// "grpc-*" and pseudo-headers.
bool reserved_field(std::string_view name);

// What an incoming call hands on to containerd: its fields (reserved ones
// left out) and its deadline.
class ForwardedFields {
 public:
  explicit ForwardedFields(const ::grpc::ServerContextBase& incoming);

  // Starts a containerd call with them.
  void apply_to(::grpc::ClientContext& outgoing) const;

 private:
  Metadata fields_;
  std::chrono::system_clock::time_point deadline_;
};

// Starts the containerd call of an incoming call with its forwarded fields.
void forward_request_metadata(const ::grpc::ServerContextBase& incoming, ::grpc::ClientContext& outgoing);

// containerd's header fields, then its trailer fields, reserved ones left out.
Metadata response_metadata(const ::grpc::ClientContext& call);

// containerd's trailer fields alone, reserved ones left out.
Metadata trailer_fields(const ::grpc::ClientContext& call);

// OUT_OF_RANGE when a message too large to decode arrived; nothing otherwise.
std::optional<::grpc::Status> decode_limit_status(const ::grpc::ByteBuffer& message);

// OUT_OF_RANGE when a message the proxy encoded is too large to send; nothing otherwise.
std::optional<::grpc::Status> encode_limit_status(const ::grpc::ByteBuffer& message);

}  // namespace kelvo::cri_proxy::forward
