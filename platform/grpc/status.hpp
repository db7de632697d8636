#pragma once

#include <string>

#include <grpcpp/support/status.h>

namespace kelvo::platform::grpc {

// `code: NOT_FOUND message: "..."`: a status as this program writes statuses.
std::string status_text(const ::grpc::Status& status);

}  // namespace kelvo::platform::grpc
