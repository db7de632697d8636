#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime_api {

enum class RetryErrorKind { TransientError, ThrottlingError, ServerError, ClientError };

// "transient error", "throttling error", "server error", "client error".
std::string_view retry_error_kind_text(RetryErrorKind kind);
std::string debug_text(RetryErrorKind kind);

// Why a retry is indicated, with the server's explicit delay when it sent one.
struct RetryableError {
  RetryErrorKind kind;
  std::optional<types::Duration> retry_after;

  // The kind's text, then " after " and the delay: "server error after 1.5s".
  std::string to_string() const;
};

// A retry classifier's verdict on one attempt.
class RetryAction {
 public:
  struct NoActionIndicated {};
  struct RetryForbidden {};

  static RetryAction no_action_indicated() { return RetryAction(NoActionIndicated{}); }
  static RetryAction retry_indicated(RetryableError reason) { return RetryAction(reason); }
  static RetryAction retry_forbidden() { return RetryAction(RetryForbidden{}); }

  const std::variant<NoActionIndicated, RetryableError, RetryForbidden>& verdict() const { return verdict_; }
  // The reason of a RetryIndicated verdict.
  const RetryableError* retry_reason() const { return std::get_if<RetryableError>(&verdict_); }

  // "no action indicated", "retry " and the reason, or "retry forbidden".
  std::string to_string() const;

 private:
  explicit RetryAction(std::variant<NoActionIndicated, RetryableError, RetryForbidden> verdict) : verdict_(verdict) {}

  std::variant<NoActionIndicated, RetryableError, RetryForbidden> verdict_;
};

}  // namespace qiz::forgix::runtime_api
