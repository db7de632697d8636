#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/semaphore.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_strategy.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/client_rate_limiter.hpp"

namespace qiz::forgix::runtime::client::retries::strategy {

// Retries classified failures with exponential backoff and jitter, paid for
// from the partition's token bucket and, in adaptive mode, paced by the
// partition's client rate limiter. One per client: its operations share the
// permit of the latest granted retry.
class StandardRetryStrategy final : public runtime_api::RetryStrategy {
 public:
  // A jitter factor in [0, 1).
  using Jitter = std::function<double()>;

  // Jitter from this thread's fast generator.
  StandardRetryStrategy();
  explicit StandardRetryStrategy(Jitter jitter) : jitter_(std::move(jitter)) {}

  // RetryStrategy
  std::string debug() const override;
  runtime_api::ShouldAttemptResult should_attempt_initial_request(const runtime_api::RuntimeComponents& components,
                                                                  const types::ConfigBag& cfg) const override;
  runtime_api::ShouldAttemptResult should_attempt_retry(const runtime_api::InterceptorContext& context,
                                                        const runtime_api::RuntimeComponents& components,
                                                        const types::ConfigBag& cfg) const override;

 private:
  using Permit = kelvo::platform::async::SemaphorePermit;

  // The slot's lock is held only to take or replace the permit.
  std::optional<Permit> take_permit() const;
  std::optional<Permit> replace_permit(Permit permit) const;

  Jitter jitter_;
  mutable std::mutex permit_mutex_;
  mutable std::optional<Permit> retry_permit_;
};

namespace standard_retry {

// The partition's limiter in adaptive mode when there is a time source;
// nothing otherwise.
std::optional<ClientRateLimiter> rate_limiter_for(const runtime_api::RuntimeComponents& components,
                                                  const types::ConfigBag& cfg);

// Seconds since the epoch as a float; a clock set before the epoch reads 0.
double seconds_since_epoch(const async::TimeSource& time_source);

}  // namespace standard_retry

}  // namespace qiz::forgix::runtime::client::retries::strategy
