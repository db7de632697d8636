#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace kelvo::cri_proxy::forward {

// Header or trailer fields in the order they arrived; "-bin" values decoded.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// A reply on its way to kubelet: the encoded message and its header fields.
struct Reply {
  ::grpc::ByteBuffer message;
  Metadata metadata;
};

// A status on its way to kubelet, with its own fields.
struct Refusal {
  ::grpc::Status status;
  Metadata metadata;
};

// What a handler yields: a reply or a status.
using Outcome = std::expected<Reply, Refusal>;

// A status of the proxy's own, without fields.
inline Outcome refuse(::grpc::StatusCode code, std::string message) {
  return std::unexpected(Refusal{::grpc::Status(code, std::move(message)), {}});
}

// "status: Unknown, message: \"...\", details: [1, 2], metadata: MetadataMap { headers: {\"k\": \"v\"} }".
std::string status_text(const ::grpc::Status& status, const Metadata& metadata);

// "Ok", "Cancelled", ... "Unauthenticated": a code's name as the err line writes it.
std::string_view code_name(::grpc::StatusCode code);

}  // namespace kelvo::cri_proxy::forward
