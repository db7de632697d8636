#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::device_plugin {

// Waits between attempts that double from `first` up to `longest`, with no
// jitter and no limit on the attempts; the policy gives up when the sum of
// the waits would pass `limit` (a sum equal to it is allowed).
class RetryPolicy {
 public:
  using Duration = std::chrono::milliseconds;

  constexpr RetryPolicy(Duration first, Duration longest, Duration limit)
      : first_(first), longest_(longest), limit_(limit) {}

  Duration first() const { return first_; }
  Duration longest() const { return longest_; }
  Duration limit() const { return limit_; }

 private:
  Duration first_;
  Duration longest_;
  Duration limit_;
};

// The waits of one run of attempts under a policy.
class RetryWaits {
 public:
  explicit RetryWaits(const RetryPolicy& policy) : policy_(policy), next_(policy.first()) {}

  // The wait after the latest failed attempt; nothing once the policy gives up.
  std::optional<RetryPolicy::Duration> next();

 private:
  RetryPolicy policy_;
  RetryPolicy::Duration next_;
  RetryPolicy::Duration spent_{0};
};

// Waiting for kubelet's registration socket to answer: 100ms, 200ms, 400ms,
// then 500ms, 241 waits in all.
inline constexpr RetryPolicy kKubeletReadiness{std::chrono::milliseconds(100), std::chrono::milliseconds(500),
                                               std::chrono::seconds(120)};
// Registering with kubelet: 1s, 2s, 4s, 8s, 16s, 30s, 30s.
inline constexpr RetryPolicy kRegistration{std::chrono::seconds(1), std::chrono::seconds(30), std::chrono::seconds(120)};

// Runs `attempt` until it succeeds or `policy` gives up (the last attempt's
// error is the result), sleeping on `clock` in between. `before_wait` sees
// each failure and the wait that follows it; a caller that is cancelled
// meanwhile gets no further call of it.
platform::Awaitable<platform::Result<void>> retry(
    const RetryPolicy& policy, platform::async::Clock& clock,
    std::function<platform::Awaitable<platform::Result<void>>()> attempt,
    std::function<void(const platform::Error&, RetryPolicy::Duration)> before_wait);

}  // namespace kelvo::cri_proxy::device_plugin
