#pragma once

#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

namespace kelvo::cri_proxy::forward {

// Header or trailer fields in the order they arrived; "-bin" values decoded.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// "status: Unknown, message: \"...\", details: [1, 2], metadata: MetadataMap { headers: {\"k\": \"v\"} }".
std::string status_text(const ::grpc::Status& status, const Metadata& metadata);

// "Ok", "Cancelled", ... "Unauthenticated": a code's name as the err line writes it.
std::string_view code_name(::grpc::StatusCode code);

}  // namespace kelvo::cri_proxy::forward
