#include "sdk/qiz-forgix-runtime/client/retries/strategy/standard.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "platform/random/wyrand.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/long_polling_backoff.hpp"
#include "sdk/qiz-forgix-runtime-api/request_attempts.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/classifiers.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/rate_limiter_map.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/backoff.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/log_target.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::RetryAction;
using runtime_api::RetryErrorKind;
using runtime_api::ShouldAttempt;


const runtime_api::RetryConfig& retry_config(const types::ConfigBag& cfg) {
  const auto* config = cfg.load<runtime_api::RetryConfig>();
  if (!config) types::fatal("retry config is required");
  return *config;
}

std::string debug_text(const RetryAction& action) {
  if (const auto* reason = action.retry_reason()) {
    const std::string retry_after =
        reason->retry_after ? "Some(" + types::duration_text(*reason->retry_after) + ")" : "None";
    return fmt::format("RetryIndicated(RetryableError {{ kind: {}, retry_after: {} }})",
                       runtime_api::debug_text(reason->kind), retry_after);
  }
  return std::holds_alternative<RetryAction::RetryForbidden>(action.verdict()) ? "RetryForbidden"
                                                                                : "NoActionIndicated";
}

types::SystemTime now_or_system_clock(const runtime_api::RuntimeComponents& components) {
  if (const auto time_source = components.time_source()) return (*time_source)->now();
  return async::SystemTimeSource().now();
}

SendPurpose purpose_of(RetryErrorKind kind) {
  return kind == RetryErrorKind::ThrottlingError ? SendPurpose::ThrottledRetry : SendPurpose::Retry;
}

bool is_v2_1(const runtime_api::RetryConfig& config) {
  return config.retry_spec && config.retry_spec->version == runtime_api::RetrySpecVersion::V2_1;
}

}  // namespace

namespace standard_retry {

double seconds_since_epoch(const async::TimeSource& time_source) {
  const types::SystemTime now = time_source.now();
  if (now.seconds < 0) return 0.0;
  return static_cast<double>(now.seconds) + static_cast<double>(now.nanos) / 1e9;
}

std::optional<ClientRateLimiter> rate_limiter_for(const runtime_api::RuntimeComponents& components,
                                                  const types::ConfigBag& cfg) {
  const auto time_source = components.time_source();
  if (retry_config(cfg).mode != runtime_api::RetryMode::Adaptive || !time_source) return std::nullopt;
  const auto* partition = cfg.load<RetryPartition>();
  if (!partition) types::fatal("set in default config");
  if (const ClientRateLimiter* own = partition->client_rate_limiter()) return *own;
  return rate_limiter_for_partition(*partition, seconds_since_epoch(**time_source));
}

}  // namespace standard_retry

StandardRetryStrategy::StandardRetryStrategy()
    : jitter_([] { return kelvo::platform::random::thread_wyrand().unit(); }) {}

std::string StandardRetryStrategy::debug() const {
  std::lock_guard lock(permit_mutex_);
  const std::string permit =
      retry_permit_ ? fmt::format("Some(OwnedSemaphorePermit {{ permits: {} }})", retry_permit_->count()) : "None";
  return fmt::format("StandardRetryStrategy {{ retry_permit: Mutex {{ data: {} }} }}", permit);
}

std::optional<kelvo::platform::async::SemaphorePermit> StandardRetryStrategy::take_permit() const {
  std::lock_guard lock(permit_mutex_);
  return std::exchange(retry_permit_, std::nullopt);
}

std::optional<kelvo::platform::async::SemaphorePermit> StandardRetryStrategy::replace_permit(Permit permit) const {
  std::lock_guard lock(permit_mutex_);
  return std::exchange(retry_permit_, std::move(permit));
}

runtime_api::ShouldAttemptResult StandardRetryStrategy::should_attempt_initial_request(
    const runtime_api::RuntimeComponents& components, const types::ConfigBag& cfg) const {
  const log::Span& span = runtime_api::call_span(cfg);
  const auto limiter = standard_retry::rate_limiter_for(components, cfg);
  if (!limiter) {
    log::log_in(span, log::Level::Debug, kStandardRetryTarget, {},
                "no client rate limiter configured, so no token is required for the initial request.");
    return ShouldAttempt{ShouldAttempt::Yes{}};
  }
  const double now = standard_retry::seconds_since_epoch(**components.time_source());
  if (const auto delay = limiter->acquire(now, SendPurpose::FirstAttempt, span)) {
    return ShouldAttempt{ShouldAttempt::YesAfterDelay{*delay}};
  }
  return ShouldAttempt{ShouldAttempt::Yes{}};
}

runtime_api::ShouldAttemptResult StandardRetryStrategy::should_attempt_retry(
    const runtime_api::InterceptorContext& context, const runtime_api::RuntimeComponents& components,
    const types::ConfigBag& cfg) const {
  const runtime_api::RetryConfig& config = retry_config(cfg);
  const auto* bucket = cfg.load<TokenBucket>();
  if (!bucket) types::fatal("token bucket is required");
  const log::Span& span = runtime_api::call_span(cfg);

  const std::vector<runtime_api::SharedRetryClassifier>& classifiers = components.retry_classifiers();
  const RetryAction classification = classify_attempt(classifiers, context, span);
  const runtime_api::RetryableError* reason = classification.retry_reason();
  const bool throttling = reason && reason->kind == RetryErrorKind::ThrottlingError;

  const auto limiter = standard_retry::rate_limiter_for(components, cfg);
  const double now = limiter ? standard_retry::seconds_since_epoch(**components.time_source()) : 0.0;
  if (limiter) limiter->update(now, throttling, span);

  if (!context.is_failed()) {
    std::optional<Permit> permit = take_permit();
    if (bucket->success_reward() > 0.0F) {
      if (permit) permit->forget();
      bucket->reward_success();
    } else if (!permit) {
      bucket->regenerate_token();
    }
    // A permit still held here gives its tokens back as it goes.
  }

  const auto* attempts = cfg.load<runtime_api::RequestAttempts>();
  if (!attempts) types::fatal("at least one request attempt is made before any retry is attempted");
  if (!reason) {
    // The text is made only for a record that is written: this is every successful call's way out.
    if (log::log_enabled(log::Level::Debug, kStandardRetryTarget)) {
      log::log_in(span, log::Level::Debug, kStandardRetryTarget, {}, "attempt #{} classified as {}, not retrying",
                  attempts->attempts, debug_text(classification));
    }
    return ShouldAttempt{ShouldAttempt::No{}};
  }
  if (attempts->attempts >= config.max_attempts) {
    log::log_in(
        span, log::Level::Debug, kStandardRetryTarget,
        {{"attempts", std::to_string(attempts->attempts)}, {"max_attempts", std::to_string(config.max_attempts)}},
        "not retrying because we are out of attempts");
    return ShouldAttempt{ShouldAttempt::No{}};
  }

  const std::optional<types::Duration> limiter_delay =
      limiter && !is_v2_1(config) ? limiter->acquire(now, purpose_of(reason->kind), span) : std::nullopt;
  const double r = config.use_static_exponential_base ? 1.0 : jitter_();
  const types::Duration delay = retry_delay(config, *reason, attempts->attempts, r, limiter_delay, span);

  if (auto permit = bucket->acquire_for_retry(reason->kind, now_or_system_clock(components), span)) {
    // The replaced permit's tokens stay out: the charge for a retry that failed again.
    if (auto replaced = replace_permit(std::move(*permit))) replaced->forget();
    log::log_in(span, log::Level::Debug, kStandardRetryTarget, {}, "attempt #{} failed with {}; retrying after {}",
                attempts->attempts, debug_text(classification), types::duration_text(delay));
    return ShouldAttempt{ShouldAttempt::YesAfterDelay{delay}};
  }
  log::log_in(span, log::Level::Debug, kStandardRetryTarget, {}, "attempt #{} failed with {}; not enough retry quota.",
              attempts->attempts, runtime_api::debug_text(reason->kind));
  const auto* backoff = cfg.load<runtime_api::LongPollingBackoff>();
  if (config.retry_spec && config.retry_spec->long_polling.value_or(false) && backoff) backoff->set(delay);
  return ShouldAttempt{ShouldAttempt::No{}};
}

}  // namespace qiz::forgix::runtime::client::retries::strategy
