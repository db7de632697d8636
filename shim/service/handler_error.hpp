#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/ttrpc/error.hpp"
#include "platform/ttrpc/status.hpp"
#include "shim/sandbox/state_texts.hpp"

// How the task service's handlers fail, and what containerd receives for each kind.
namespace kelvo::shim::service {

class HandlerError {
 public:
  enum class Kind {
    Status,   // a status of our own or the guest's: sent as it is
    Generic,  // a plain text: UNKNOWN, `Others("<text>")`
    Shim,     // the shim library's own kind: UNKNOWN, `Others("Other: <text>")`
  };

  static HandlerError status(platform::ttrpc::Status status);
  static HandlerError generic(std::string text);
  static HandlerError shim(std::string text);

  Kind kind() const { return kind_; }
  // The status code and message containerd receives.
  platform::ttrpc::Status to_status() const;
  // The same status as the error a typed server handler returns.
  platform::ttrpc::TtrpcError to_ttrpc() const;

 private:
  HandlerError(Kind kind, platform::ttrpc::Status status) : kind_(kind), status_(std::move(status)) {}

  Kind kind_;
  platform::ttrpc::Status status_;  // for Generic and Shim: UNKNOWN with the bare text
};

template <class T>
using ServiceResult = std::expected<T, HandlerError>;

// The task service's common texts.
using sandbox::kSandboxNotRunning;
using sandbox::kSandboxStopped;

// A status error with `code` (0 to 16), `message` and no details.
HandlerError ttrpc_status_new(platform::ttrpc::Code code, std::string message);
// INVALID_ARGUMENT with `message`: a request the caller must change.
HandlerError invalid_argument(std::string message);

// The reply for a failed guest call: the guest's status as it is (a code
// outside 0 to 16 becomes UNKNOWN, since a peer's failure must never reach
// containerd as success), or UNKNOWN with the client's text for a failure
// below the status level.
HandlerError agent_error_status(const platform::ttrpc::TtrpcError& error);

}  // namespace kelvo::shim::service
