#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::forgix::runtime::client::retries {

// The adaptive rate limiter's state; times are float seconds since the epoch.
struct ClientRateLimiterState {
  double fill_rate = 0.0;
  double max_capacity = std::numeric_limits<double>::max();
  double current_capacity = 0.0;
  std::optional<double> last_timestamp;
  bool enabled = false;
  double measured_tx_rate = 0.5;
  double last_tx_rate_bucket = 0.0;
  std::uint64_t request_count = 0;
  double last_max_rate = 0.0;
  double time_of_last_throttle = 0.0;
};

// Why an attempt asks to be sent; each purpose costs its own number of tokens.
enum class SendPurpose { FirstAttempt, Retry, ThrottledRetry };

// Copies share one state behind one lock.
class ClientRateLimiter {
 public:
  // A dormant limiter created at `now_secs`.
  explicit ClientRateLimiter(double now_secs);

  // A copy of the state, taken under the lock.
  ClientRateLimiterState state() const;

  // Nothing when the attempt may go now, else the delay after which it may
  // go without asking again. Always granted until the first throttle.
  // Both write into `span`, the span of the call they are asked for.
  std::optional<types::Duration> acquire(double now_secs, SendPurpose purpose,
                                         const kelvo::platform::log::Span& span) const;
  // Measures the sending rate after an attempt and sets the fill rate from
  // it: cut after a throttle, grown along a cubic curve otherwise.
  void update(double now_secs, bool throttled, const kelvo::platform::log::Span& span) const;

  friend bool operator==(const ClientRateLimiter& a, const ClientRateLimiter& b) { return a.inner_ == b.inner_; }
  friend std::string debug_text(const ClientRateLimiter& limiter);

 private:
  struct Inner {
    mutable std::mutex mutex;
    ClientRateLimiterState state;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace qiz::forgix::runtime::client::retries
