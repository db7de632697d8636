#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"

namespace qiz::forgix::runtime_api {

std::string_view retry_error_kind_text(RetryErrorKind kind) {
  switch (kind) {
    case RetryErrorKind::TransientError:
      return "transient error";
    case RetryErrorKind::ThrottlingError:
      return "throttling error";
    case RetryErrorKind::ServerError:
      return "server error";
    case RetryErrorKind::ClientError:
      break;
  }
  return "client error";
}

std::string debug_text(RetryErrorKind kind) {
  switch (kind) {
    case RetryErrorKind::TransientError:
      return "TransientError";
    case RetryErrorKind::ThrottlingError:
      return "ThrottlingError";
    case RetryErrorKind::ServerError:
      return "ServerError";
    case RetryErrorKind::ClientError:
      break;
  }
  return "ClientError";
}

std::string RetryableError::to_string() const {
  std::string text(retry_error_kind_text(kind));
  if (retry_after) text += " after " + types::duration_text(*retry_after);
  return text;
}

std::string RetryAction::to_string() const {
  if (const auto* reason = retry_reason()) return "retry " + reason->to_string();
  return std::holds_alternative<RetryForbidden>(verdict_) ? "retry forbidden" : "no action indicated";
}

}  // namespace qiz::forgix::runtime_api
