#include "platform/grpc/status.hpp"

#include "platform/ttrpc/status.hpp"

namespace kelvo::platform::grpc {

std::string status_text(const ::grpc::Status& status) {
  // gRPC's codes are the canonical codes that ttrpc carries too.
  const ttrpc::Status canonical(static_cast<ttrpc::Code>(status.error_code()), status.error_message());
  return canonical.debug_text();
}

}  // namespace kelvo::platform::grpc
