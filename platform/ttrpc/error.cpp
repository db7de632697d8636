/*
 * Builds the errors whose detail is a status or an error number, not text, and renders any error
 * by reading just the field its kind fills.
 */
#include "platform/ttrpc/error.hpp"

#include "platform/error/os_error.hpp"

namespace kelvo::platform::ttrpc {

TtrpcError TtrpcError::rpc_status(Status status) {
  TtrpcError error(Kind::RpcStatus, {});
  error.status_ = std::move(status);
  return error;
}

TtrpcError TtrpcError::os(int error_number) {
  TtrpcError error(Kind::Os, {});
  error.os_error_ = error_number;
  return error;
}

std::string TtrpcError::to_string() const {
  switch (kind_) {
    case Kind::Socket: return "socket err: " + text_;
    case Kind::RpcStatus: return "rpc status: " + status_.debug_text();
    case Kind::Os: return os_error_text(os_error_);
    case Kind::LocalClosed: return "ttrpc err: local stream closed";
    case Kind::RemoteClosed: return "ttrpc err: remote stream closed";
    case Kind::Eof: return "eof";
    case Kind::Others: return "ttrpc err: " + text_;
  }
  // Each enumerator returns above; without a default label, compilers can warn when a new kind
  // lacks its case.
  return {};
}

}  // namespace kelvo::platform::ttrpc
