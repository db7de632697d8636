/*
 * Renders a handler's error either as text for a wrapping message or as the ttrpc error for
 * containerd.
 */
#include "shim/sandbox/sandbox_error.hpp"

namespace kelvo::shim::sandbox {

using platform::ttrpc::Code;
using platform::ttrpc::Status;
using platform::ttrpc::TtrpcError;

std::string SandboxError::to_string() const { return kind_ == Kind::Other ? "Other: " + text_ : text_; }

// Wrapping drops the kind: an invalid-argument error given a context becomes plain and no longer
// yields INVALID_ARGUMENT. Other-kind "x" in context "a" reads "a: Other: x".
SandboxError SandboxError::with_context(std::string_view context) const {
  std::string text(context);
  text += ": ";
  text += to_string();
  return plain(std::move(text));
}

TtrpcError SandboxError::to_ttrpc() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      return TtrpcError::rpc_status(Status(Code::InvalidArgument, text_));
    case Kind::FailedPrecondition:
      return TtrpcError::rpc_status(Status(Code::FailedPrecondition, text_));
    case Kind::Other:
      return TtrpcError::others("Other: " + text_);
    case Kind::Plain:
      return TtrpcError::others(text_);
  }
  return TtrpcError::others(text_);
}

}  // namespace kelvo::shim::sandbox
