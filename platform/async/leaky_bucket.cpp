#include "platform/async/leaky_bucket.hpp"

#include <algorithm>

namespace kelvo::platform::async {

namespace {

// A zero interval would refill without end.
Duration usable_interval(Duration interval) { return std::max(interval, Duration(1)); }

}  // namespace

// The tokens a waiter has collected so far; given back unless the wait completes.
class LeakyBucket::Collected {
 public:
  explicit Collected(LeakyBucket& bucket) : bucket_(bucket) {}
  Collected(const Collected&) = delete;
  Collected& operator=(const Collected&) = delete;
  ~Collected() {
    if (tokens != 0) bucket_.give_back(tokens);
  }

  std::uint64_t tokens = 0;

 private:
  LeakyBucket& bucket_;
};

LeakyBucket::LeakyBucket(Clock& clock, LeakyBucketConfig config)
    : clock_(clock),
      config_(usable_interval(config.refill_interval), config.tokens_per_interval, config.max, config.initial),
      tokens_(std::min(config.initial, config.max)),
      next_refill_(clock.now() + config_.refill_interval) {}

void LeakyBucket::refill(TimePoint now) {
  if (now < next_refill_) return;
  const auto due = static_cast<std::uint64_t>((now - next_refill_) / config_.refill_interval) + 1;
  next_refill_ += config_.refill_interval * static_cast<Duration::rep>(due);
  const std::uint64_t room = config_.max - std::min(tokens_, config_.max);
  const bool fills = config_.tokens_per_interval != 0 && due > room / config_.tokens_per_interval;
  tokens_ = fills ? config_.max : tokens_ + due * config_.tokens_per_interval;
}

void LeakyBucket::give_back(std::uint64_t tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = config_.max - tokens_ < tokens ? config_.max : tokens_ + tokens;
}

bool LeakyBucket::try_acquire(std::uint64_t n) {
  auto turn = queue_.try_lock();
  if (!turn) return false;
  std::lock_guard lock(mutex_);
  refill(clock_.now());
  if (tokens_ < n) return false;
  tokens_ -= n;
  return true;
}

Awaitable<void> LeakyBucket::acquire(std::uint64_t n) {
  auto turn = co_await queue_.lock();
  Collected collected(*this);
  for (;;) {
    TimePoint next;
    {
      std::lock_guard lock(mutex_);
      refill(clock_.now());
      const std::uint64_t take = std::min(tokens_, n - collected.tokens);
      tokens_ -= take;
      collected.tokens += take;
      if (collected.tokens == n) {
        collected.tokens = 0;  // granted: nothing to give back
        co_return;
      }
      next = next_refill_;
    }
    co_await clock_.sleep_until(next);
  }
}

}  // namespace kelvo::platform::async
