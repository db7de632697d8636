#include "sdk/qiz-forgix-runtime/client/retries/client_rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/duration_seconds.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"

namespace qiz::forgix::runtime::client::retries {

namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kLimiterTarget = "qiz_forgix_runtime::client::retries::client_rate_limiter";

constexpr double kSmoothing = 0.8;
constexpr double kTxRateBucketSecs = 0.5;
constexpr double kThrottleFactor = 0.7;
constexpr double kCubicScale = 0.4;
constexpr double kMinFillRate = 0.5;
constexpr double kMinCapacity = 1.0;

double cost_of(SendPurpose purpose) {
  switch (purpose) {
    case SendPurpose::FirstAttempt:
      return 1.0;
    case SendPurpose::Retry:
      return 5.0;
    case SendPurpose::ThrottledRetry:
      break;
  }
  return 10.0;
}

log::Field float_field(std::string name, double value) { return {std::move(name), float_debug_text(value)}; }

void debug_event(const log::Span& span, std::string_view message, const std::vector<log::Field>& fields) {
  log::write(log::Level::Debug, kLimiterTarget, message, fields, span);
}

// Time since the last refill counts from zero when the wall clock stepped
// back, so the capacity never goes below what it was.
void refill(ClientRateLimiterState& state, double now_secs, const log::Span& span) {
  if (state.last_timestamp) {
    const double fill_amount = std::max(now_secs - *state.last_timestamp, 0.0) * state.fill_rate;
    state.current_capacity = std::min(state.max_capacity, state.current_capacity + fill_amount);
    if (log::log_enabled(log::Level::Debug, kLimiterTarget)) {
      debug_event(
          span, "refilling client rate limiter tokens",
          {float_field("fill_amount", fill_amount), float_field("self.current_capacity", state.current_capacity),
           float_field("self.max_capacity", state.max_capacity)});
    }
  }
  state.last_timestamp = now_secs;
}

}  // namespace

std::optional<types::Duration> ClientRateLimiter::acquire(double now_secs, SendPurpose purpose,
                                                          const log::Span& span) const {
  std::lock_guard lock(inner_->mutex);
  ClientRateLimiterState& state = inner_->state;
  if (!state.enabled) return std::nullopt;
  const double amount = cost_of(purpose);
  refill(state, now_secs, span);
  if (amount <= state.current_capacity) {
    state.current_capacity -= amount;
    return std::nullopt;
  }
  const types::Duration sleep_time =
      saturating_duration_from_secs_f64((amount - state.current_capacity) / state.fill_rate);
  if (sleep_time == types::Duration{}) {
    state.current_capacity = std::max(state.current_capacity - amount, 0.0);
    return std::nullopt;
  }
  if (log::log_enabled(log::Level::Debug, kLimiterTarget)) {
    debug_event(span, "client rate limiter delayed a request",
                {float_field("amount", amount),
                 float_field("it.current_capacity", state.current_capacity),
                 float_field("it.fill_rate", state.fill_rate),
                 {"sleep_time", types::duration_text(sleep_time)}});
  }
  return sleep_time;
}

void ClientRateLimiter::update(double now_secs, bool throttled, const log::Span& span) const {
  std::lock_guard lock(inner_->mutex);
  ClientRateLimiterState& state = inner_->state;

  const double bucket = std::floor(now_secs / kTxRateBucketSecs) * kTxRateBucketSecs;
  ++state.request_count;
  if (bucket > state.last_tx_rate_bucket) {
    const double current_rate = static_cast<double>(state.request_count) / (bucket - state.last_tx_rate_bucket);
    state.measured_tx_rate = current_rate * kSmoothing + state.measured_tx_rate * (1.0 - kSmoothing);
    state.request_count = 0;
    state.last_tx_rate_bucket = bucket;
  }

  double calculated_rate = 0.0;
  if (throttled) {
    const double reference = state.enabled ? std::min(state.measured_tx_rate, state.fill_rate) : state.measured_tx_rate;
    state.last_max_rate = reference;
    state.time_of_last_throttle = now_secs;
    if (!state.enabled)
      log::log_in(span, log::Level::Debug, kLimiterTarget, {}, "client rate limiting has been enabled");
    state.enabled = true;
    calculated_rate = reference * kThrottleFactor;
  } else {
    const double k = std::pow(state.last_max_rate * (1.0 - kThrottleFactor) / kCubicScale, 1.0 / 3.0);
    calculated_rate = kCubicScale * std::pow(now_secs - state.time_of_last_throttle - k, 3) + state.last_max_rate;
  }

  refill(state, now_secs, span);
  const double new_rate = std::min(calculated_rate, 2.0 * state.measured_tx_rate);
  state.fill_rate = std::max(new_rate, kMinFillRate);
  state.max_capacity = std::max(new_rate, kMinCapacity);
  if (log::log_enabled(log::Level::Debug, kLimiterTarget)) {
    debug_event(span, "client rate limiter state has been updated",
                {float_field("fill_rate", state.fill_rate), float_field("max_capacity", state.max_capacity),
                 float_field("current_capacity", state.current_capacity),
                 float_field("measured_tx_rate", state.measured_tx_rate)});
  }
  state.current_capacity = std::min(state.current_capacity, state.max_capacity);
}

}  // namespace qiz::forgix::runtime::client::retries
