#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/semaphore.hpp"
#include "platform/error/error.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime::client::retries {

static_assert(std::atomic<float>::is_always_lock_free);

// What a bucket may be made from; each absent setting keeps its default.
struct TokenBucketSettings {
  std::optional<std::size_t> capacity;
  std::optional<std::uint32_t> retry_cost;
  std::optional<std::uint32_t> throttling_retry_cost;
  std::optional<std::uint32_t> timeout_retry_cost;
  std::optional<float> success_reward;
  std::optional<float> refill_rate;
};

// The tokens retries are paid from. Copies share the tokens and the two
// counters; the costs and rates are copied.
class TokenBucket {
 public:
  static constexpr std::size_t kDefaultCapacity = 500;

  // 500 tokens, a retry costing 5, a throttling retry 5, a timeout retry 10,
  // no reward and no refill.
  TokenBucket();
  // Refuses a capacity above the semaphore's limit.
  static kelvo::platform::Result<TokenBucket> from_settings(const TokenBucketSettings& settings);

  const std::shared_ptr<kelvo::platform::async::Semaphore>& semaphore() const { return semaphore_; }
  std::size_t max_permits() const { return max_permits_; }
  std::uint32_t timeout_retry_cost() const { return timeout_retry_cost_; }
  std::uint32_t retry_cost() const { return retry_cost_; }
  std::uint32_t throttling_retry_cost() const { return throttling_retry_cost_; }
  float success_reward() const { return success_reward_; }
  float refill_rate() const { return refill_rate_; }
  std::atomic<float>& fractional_tokens() const { return *fractional_tokens_; }
  std::atomic<std::uint32_t>& last_refill_time_secs() const { return *last_refill_time_secs_; }

  // Brings the bucket up to date at `now` (refill, then whole tokens out of
  // the fractional counter) and takes the cost of a retry after `kind`
  // without waiting: nothing when too few tokens are left, an empty permit
  // when the cost is 0. Dropping the permit gives its tokens back. What it
  // writes goes into `span`, the call's.
  std::optional<kelvo::platform::async::SemaphorePermit> acquire_for_retry(
      runtime_api::RetryErrorKind kind, types::SystemTime now, const kelvo::platform::log::Span& span) const;
  // Credits success_reward to the fractional counter, up to the capacity.
  void reward_success() const;
  // One whole token back, unless the bucket is full.
  void regenerate_token() const;

  friend std::string debug_text(const TokenBucket& bucket);

 private:
  TokenBucket(std::shared_ptr<kelvo::platform::async::Semaphore> semaphore, std::size_t max_permits,
              const TokenBucketSettings& settings);

  void refill(types::SystemTime now) const;
  void convert_fractional_tokens(const kelvo::platform::log::Span& span) const;
  std::uint32_t cost_of(runtime_api::RetryErrorKind kind) const;

  std::shared_ptr<kelvo::platform::async::Semaphore> semaphore_;
  std::size_t max_permits_;
  std::uint32_t timeout_retry_cost_;
  std::uint32_t retry_cost_;
  std::uint32_t throttling_retry_cost_;
  float success_reward_;
  std::shared_ptr<std::atomic<float>> fractional_tokens_;
  float refill_rate_;
  std::shared_ptr<std::atomic<std::uint32_t>> last_refill_time_secs_;
};

// A float as a debug form prints it: "0.0", "0.4".
std::string float_debug_text(double value);

}  // namespace qiz::forgix::runtime::client::retries
