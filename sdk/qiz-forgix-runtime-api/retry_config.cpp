#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime_api {

std::string debug_text(RetryMode mode) { return mode == RetryMode::Standard ? "Standard" : "Adaptive"; }

std::string debug_text(ReconnectMode mode) {
  return mode == ReconnectMode::ReconnectOnTransientError ? "ReconnectOnTransientError" : "ReuseAllConnections";
}

std::string debug_text(RetrySpecVersion version) { return version == RetrySpecVersion::V2_0 ? "V2_0" : "V2_1"; }

std::string debug_text(const RetrySpec& spec) {
  return fmt::format("RetrySpec {{ version: {}, non_throttling_initial_backoff: {}, long_polling: {} }}",
                     debug_text(spec.version), types::duration_text(spec.non_throttling_initial_backoff),
                     types::debug_string(spec.long_polling));
}

std::string debug_text(const RetryConfig& config) {
  return fmt::format(
      "RetryConfig {{ mode: {}, max_attempts: {}, initial_backoff: {}, max_backoff: {}, reconnect_mode: {}, "
      "use_static_exponential_base: {}, retry_spec: {} }}",
      debug_text(config.mode), config.max_attempts, types::duration_text(config.initial_backoff),
      types::duration_text(config.max_backoff), debug_text(config.reconnect_mode), config.use_static_exponential_base,
      types::debug_string(config.retry_spec));
}

}  // namespace qiz::forgix::runtime_api
