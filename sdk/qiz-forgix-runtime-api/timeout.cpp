#include "sdk/qiz-forgix-runtime-api/timeout.hpp"

#include "sdk/qiz-forgix-runtime-api/detail/duration_debug.hpp"
#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime_api {
std::string debug_text(TimeoutKind kind) { return kind == TimeoutKind::Operation ? "Operation" : "OperationAttempt"; }

std::string debug_text(const MaybeTimeoutConfig& config) {
  return "MaybeTimeoutConfig { sleep_impl: " + types::debug_string(config.sleep_impl) +
         ", timeout: " + detail::optional_duration_text(config.timeout) +
         ", timeout_kind: " + debug_text(config.timeout_kind) + " }";
}

std::string MaybeTimeoutError::to_string() const {
  const char* what = kind == TimeoutKind::Operation ? "operation timeout (all attempts including retries)"
                                                    : "operation attempt timeout (single attempt)";
  return std::string(what) + " occurred after " + types::duration_text(duration);
}

std::string debug_text(const MaybeTimeoutError& error) {
  return "MaybeTimeoutError { kind: " + debug_text(error.kind) + ", duration: " + types::duration_text(error.duration) +
         " }";
}

}  // namespace qiz::forgix::runtime_api
