#include "shim/service/handler_error.hpp"

#include "shared-types/quoted.hpp"

namespace kelvo::shim::service {

namespace {

using platform::ttrpc::Code;
using platform::ttrpc::Status;
using platform::ttrpc::TtrpcError;

constexpr std::int32_t kHighestCode = static_cast<std::int32_t>(Code::Unauthenticated);

// The text the ttrpc client gives a failure below the status level; its
// plain-text errors carry no prefix.
std::string client_text(const TtrpcError& error) {
  return error.kind() == TtrpcError::Kind::Others ? error.text() : error.to_string();
}

}  // namespace

HandlerError HandlerError::status(Status status) { return HandlerError(Kind::Status, std::move(status)); }

HandlerError HandlerError::generic(std::string text) {
  return HandlerError(Kind::Generic, Status(Code::Unknown, std::move(text)));
}

HandlerError HandlerError::shim(std::string text) {
  return HandlerError(Kind::Shim, Status(Code::Unknown, std::move(text)));
}

Status HandlerError::to_status() const {
  switch (kind_) {
    case Kind::Status: return status_;
    case Kind::Generic: return Status(Code::Unknown, "Others(" + shared_types::quoted(status_.message) + ")");
    case Kind::Shim: return Status(Code::Unknown, "Others(" + shared_types::quoted("Other: " + status_.message) + ")");
  }
  return status_;
}

TtrpcError HandlerError::to_ttrpc() const { return TtrpcError::rpc_status(to_status()); }

HandlerError ttrpc_status_new(Code code, std::string message) {
  return HandlerError::status(Status(code, std::move(message)));
}

HandlerError invalid_argument(std::string message) {
  return ttrpc_status_new(Code::InvalidArgument, std::move(message));
}

HandlerError agent_error_status(const TtrpcError& error) {
  if (error.kind() != TtrpcError::Kind::RpcStatus) return ttrpc_status_new(Code::Unknown, client_text(error));
  Status status = error.status();
  status.details.clear();
  if (status.code < 0 || status.code > kHighestCode) status.code = static_cast<std::int32_t>(Code::Unknown);
  return HandlerError::status(std::move(status));
}

}  // namespace kelvo::shim::service
