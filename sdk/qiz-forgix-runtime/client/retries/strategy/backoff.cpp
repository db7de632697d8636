#include "sdk/qiz-forgix-runtime/client/retries/strategy/backoff.hpp"

#include <algorithm>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/log_target.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/duration_seconds.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::RetryErrorKind;
using types::Duration;

constexpr Duration kHintWindow{5, 0};

Duration backoff_base(const runtime_api::RetryConfig& config, RetryErrorKind kind) {
  if (config.retry_spec && kind != RetryErrorKind::ThrottlingError) {
    return config.retry_spec->non_throttling_initial_backoff;
  }
  return config.initial_backoff;
}

// base × 2^n capped by max_backoff; 2^n is never formed past n = 31.
Duration exponential_term(const runtime_api::RetryConfig& config, Duration base, std::uint32_t attempts,
                          const log::Span& span) {
  const std::uint32_t n = attempts > 0 ? attempts - 1 : 0;
  if (n > 31) return config.max_backoff;
  const auto product = try_duration_from_secs_f64(secs_f64(base) * static_cast<double>(std::uint32_t{1} << n));
  if (!product) {
    log::log_in(span, log::Level::Warn, kStandardRetryTarget, {},
                "falling back to {} as `Duration` could not be created for exponential backoff: {}",
                types::duration_text(config.max_backoff), product.error());
    return config.max_backoff;
  }
  return std::min(*product, config.max_backoff);
}

}  // namespace

Duration retry_delay(const runtime_api::RetryConfig& config, const runtime_api::RetryableError& error,
                     std::uint32_t attempts, double r, std::optional<Duration> limiter_delay, const log::Span& span) {
  if (limiter_delay) {
    const Duration delay = std::min(*limiter_delay, config.max_backoff);
    log::log_in(span, log::Level::Debug, kStandardRetryTarget, {},
                "rate limiter has requested a {} delay before retrying", types::duration_text(delay));
    return delay;
  }
  const Duration term = exponential_term(config, backoff_base(config, error.kind), attempts, span);
  const Duration t_i = saturating_duration_from_secs_f64(secs_f64(term) * r);
  if (!error.retry_after) return t_i;

  const bool v2_1 = config.retry_spec && config.retry_spec->version == runtime_api::RetrySpecVersion::V2_1;
  if (v2_1) {
    const Duration delay = std::clamp(*error.retry_after, t_i, saturating_add(t_i, kHintWindow));
    log::log_in(span, log::Level::Debug, kStandardRetryTarget, {}, "x-vrx-retry-after bounded to {} (t_i={})",
                types::duration_text(delay), types::duration_text(t_i));
    return delay;
  }
  const Duration delay = std::min(*error.retry_after, config.max_backoff);
  log::log_in(span, log::Level::Debug, kStandardRetryTarget, {},
              "explicit request from server to delay {} before retrying", types::duration_text(delay));
  return delay;
}

}  // namespace qiz::forgix::runtime::client::retries::strategy
