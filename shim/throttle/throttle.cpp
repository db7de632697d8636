/*
 * Counts how often rate limits bit and turns the counts into log lines. Limiters add to atomic
 * counters through their handles without a lock, while device figures are merged into a map under
 * a mutex. Taking a report empties both, so each report covers only what came in since the one
 * before. The report loop does this on every tick and logs the joined parts if there are any.
 */
#include "shim/throttle/throttle.hpp"

#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::shim::throttle {

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::throttle";

// The test is made before adding, since the unsigned sum would wrap: UINT64_MAX + 5 stays
// UINT64_MAX instead of becoming 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void atomic_saturating_add(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange loads the counter's present value into `current`, so the sum is worked out
  // afresh on each try and no other thread's addition is lost.
  while (!counter.compare_exchange_weak(current, saturating_add(current, value), std::memory_order_relaxed)) {
  }
}

std::optional<std::string> limiter_part(ThrottleStats& stats) {
  // Each exchange reads and clears in one step, so an addition made meanwhile is either taken here
  // or left for the next report. A separate load and store could erase it.
  const std::uint64_t dropped = stats.dropped.exchange(0);
  const std::uint64_t dropped_bytes = stats.dropped_bytes.exchange(0);
  const std::uint64_t blocked = stats.blocked.exchange(0);
  const std::uint64_t blocked_us = stats.blocked_us.exchange(0);
  // The decision rests on the event counts, not the sums: one wait of 999 µs is still reported, as
  // blocked=1 blocked_ms=0.
  if (dropped == 0 && blocked == 0) return std::nullopt;
  std::string part = stats.name;
  if (dropped != 0) {
    part += fmt::format(" dropped={}", dropped);
    if (!stats.no_byte_count) part += fmt::format(" dropped_bytes={}", dropped_bytes);
  }
  if (blocked != 0) part += fmt::format(" blocked={} blocked_ms={}", blocked, blocked_us / 1000);
  return part;
}

std::optional<std::string> device_part(const std::string& key, const DeviceThrottleCounters& counts) {
  std::string part = key;
  for (const auto& [name, value] : {std::pair<std::string_view, std::uint64_t>{"rx_throttled", counts.rx_throttled},
                                    {"tx_throttled", counts.tx_throttled},
                                    {"rate_limiter_throttled", counts.rate_limiter_throttled},
                                    {"io_engine_throttled", counts.io_engine_throttled}}) {
    if (value != 0) part += fmt::format(" {}={}", name, value);
  }
  // An unchanged length means that no counter was above zero, so a quiet device yields no part.
  if (part.size() == key.size()) return std::nullopt;
  return part;
}

}  // namespace

void ThrottleStats::count_drop(std::uint64_t bytes) {
  atomic_saturating_add(dropped, 1);
  atomic_saturating_add(dropped_bytes, bytes);
}

void ThrottleStats::count_wait(std::uint64_t micros) {
  atomic_saturating_add(blocked, 1);
  atomic_saturating_add(blocked_us, micros);
}

// Names are not checked for duplicates: registering "log" twice gives two entries with separate
// counters. The registry holds a handle of its own, so an entry stays in the reports after its
// users are gone.
std::shared_ptr<ThrottleStats> ThrottleRegistry::register_limiter(std::string name, bool no_byte_count) {
  auto stats = std::make_shared<ThrottleStats>(std::move(name), no_byte_count);
  std::lock_guard lock(stats_mutex_);
  stats_.push_back(stats);
  return stats;
}

std::vector<std::string> ThrottleRegistry::limiter_names() {
  std::lock_guard lock(stats_mutex_);
  std::vector<std::string> names;
  for (const auto& stats : stats_) names.push_back(stats->name);
  return names;
}

void ThrottleRegistry::add_device(const std::string& key, const DeviceThrottleCounters& counts) {
  std::lock_guard lock(devices_mutex_);
  auto& total = devices_[key];
  total.rx_throttled = saturating_add(total.rx_throttled, counts.rx_throttled);
  total.tx_throttled = saturating_add(total.tx_throttled, counts.tx_throttled);
  total.rate_limiter_throttled = saturating_add(total.rate_limiter_throttled, counts.rate_limiter_throttled);
  total.io_engine_throttled = saturating_add(total.io_engine_throttled, counts.io_engine_throttled);
}

std::vector<std::string> ThrottleRegistry::take_report() {
  std::vector<std::string> parts;
  {
    // This lock protects the list against registrations; the counters themselves go on changing
    // while it is held.
    std::lock_guard lock(stats_mutex_);
    for (const auto& stats : stats_) {
      if (auto part = limiter_part(*stats)) parts.push_back(std::move(*part));
    }
  }
  std::map<std::string, DeviceThrottleCounters> devices;
  {
    std::lock_guard lock(devices_mutex_);
    // Swapping with an empty map resets the devices and keeps the lock short, as the formatting
    // below works on the local copy. A device is absent until it is added again.
    devices.swap(devices_);
  }
  for (const auto& [key, counts] : devices) {
    if (auto part = device_part(key, counts)) parts.push_back(std::move(*part));
  }
  return parts;
}

// The coroutine shares ownership of the registry but only refers to the clock, which must outlive
// it.
platform::Awaitable<void> report_loop(platform::async::CancellationToken stop,
                                      std::shared_ptr<ThrottleRegistry> registry, platform::async::Clock& clock) {
  // Ticks follow a fixed schedule: a late tick is followed at once by the ones it missed.
  for (auto next = clock.now();; next += kReportPeriod) {
    const bool ticked = co_await platform::async::until_cancelled(stop, clock.sleep_until(next));
    if (!ticked) co_return;
    const auto parts = registry->take_report();
    if (!parts.empty()) platform::log::info(kLogTarget, "throttle: {}", fmt::join(parts, "; "));
  }
}

}  // namespace kelvo::shim::throttle
