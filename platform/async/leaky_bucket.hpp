#pragma once

#include <cstdint>
#include <mutex>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/mutex.hpp"

namespace kelvo::platform::async {

struct LeakyBucketConfig {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  LeakyBucketConfig(Duration interval, std::uint64_t refill, std::uint64_t maximum, std::uint64_t start)
      : refill_interval(interval), tokens_per_interval(refill), max(maximum), initial(start) {}

  Duration refill_interval;
  std::uint64_t tokens_per_interval;
  std::uint64_t max;
  std::uint64_t initial;
};

// A rate limiter on a clock: `tokens_per_interval` tokens are added every
// `refill_interval` from construction on (the first refill one interval
// later), never above `max`. Waiters are served in arrival order, and a
// request larger than `max` collects tokens across refills. Safe for
// concurrent use.
class LeakyBucket {
 public:
  LeakyBucket(Clock& clock, LeakyBucketConfig config);

  // Takes `n` tokens if they are there and nobody waits before this caller.
  bool try_acquire(std::uint64_t n);

  // Completes once `n` tokens are granted. A caller cancelled while waiting
  // gives back the tokens it had collected.
  Awaitable<void> acquire(std::uint64_t n);

 private:
  class Collected;

  // Adds the refills due by `now`; with mutex_ held.
  void refill(TimePoint now);
  void give_back(std::uint64_t tokens);

  Clock& clock_;
  const LeakyBucketConfig config_;
  AsyncMutex queue_;  // the waiter holding it is served next
  std::mutex mutex_;
  std::uint64_t tokens_;
  TimePoint next_refill_;
};

}  // namespace kelvo::platform::async
