#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"

#include <algorithm>
#include <cmath>

#include "platform/log/logger.hpp"

// The bucket's operations during retry decisions. The fractional counter is
// read and written with plain loads and stores: concurrent rewards may
// overwrite each other, which the budget tolerates.
namespace qiz::forgix::runtime::client::retries {

namespace {

constexpr std::string_view kTokenBucketTarget = "qiz_forgix_runtime::client::retries::token_bucket";

// Whole seconds since the epoch, truncated to 32 bits; 0 before the epoch.
std::uint32_t epoch_seconds_u32(types::SystemTime now) {
  return now.seconds < 0 ? 0 : static_cast<std::uint32_t>(now.seconds);
}

}  // namespace

void TokenBucket::refill(types::SystemTime now) const {
  if (!(refill_rate_ > 0.0F)) return;
  const std::uint32_t now_secs = epoch_seconds_u32(now);
  std::uint32_t last = last_refill_time_secs_->load(std::memory_order_acquire);
  if (now_secs == last) return;
  // One thread refills per second; a loser leaves it to the winner.
  if (!last_refill_time_secs_->compare_exchange_strong(last, now_secs, std::memory_order_acq_rel)) return;
  const auto max_tokens = static_cast<float>(max_permits_);
  const float tokens = fractional_tokens_->load(std::memory_order_relaxed);
  if (tokens >= max_tokens) return;
  const std::uint32_t elapsed = now_secs > last ? now_secs - last : 0;
  fractional_tokens_->store(std::min(tokens + refill_rate_ * static_cast<float>(elapsed), max_tokens),
                            std::memory_order_relaxed);
}

void TokenBucket::convert_fractional_tokens(const kelvo::platform::log::Span& span) const {
  const float tokens = fractional_tokens_->load(std::memory_order_relaxed);
  if (!std::isfinite(tokens)) {
    kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Error, kTokenBucketTarget, {},
                                 "Fractional tokens corrupted to: {}, resetting to 0.0", tokens);
    fractional_tokens_->store(0.0F, std::memory_order_relaxed);
    return;
  }
  const float whole = std::floor(tokens);
  if (whole < 1.0F) return;
  const std::uint64_t available = semaphore_->available_permits();
  if (available < max_permits_) {
    const std::uint64_t room = max_permits_ - available;
    // Compared as floats first: a counter beyond 2^64 has no integer form.
    semaphore_->add_permits(whole >= static_cast<float>(room) ? room : static_cast<std::uint64_t>(whole));
  }
  fractional_tokens_->store(tokens - whole, std::memory_order_relaxed);
}

std::uint32_t TokenBucket::cost_of(runtime_api::RetryErrorKind kind) const {
  switch (kind) {
    case runtime_api::RetryErrorKind::TransientError:
      return timeout_retry_cost_;
    case runtime_api::RetryErrorKind::ThrottlingError:
      return throttling_retry_cost_;
    case runtime_api::RetryErrorKind::ServerError:
    case runtime_api::RetryErrorKind::ClientError:
      break;
  }
  return retry_cost_;
}

std::optional<kelvo::platform::async::SemaphorePermit> TokenBucket::acquire_for_retry(
    runtime_api::RetryErrorKind kind, types::SystemTime now, const kelvo::platform::log::Span& span) const {
  refill(now);
  convert_fractional_tokens(span);
  return semaphore_->try_acquire(cost_of(kind));
}

void TokenBucket::reward_success() const {
  const auto max_tokens = static_cast<float>(max_permits_);
  const float tokens = fractional_tokens_->load(std::memory_order_relaxed);
  if (tokens < max_tokens) {
    fractional_tokens_->store(std::min(tokens + success_reward_, max_tokens), std::memory_order_relaxed);
  }
}

void TokenBucket::regenerate_token() const {
  if (semaphore_->available_permits() < max_permits_) semaphore_->add_permits(1);
}

}  // namespace qiz::forgix::runtime::client::retries
