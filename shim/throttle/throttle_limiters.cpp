/*
 * Builds limiters by pairing a new leaky bucket with a counter entry in the registry. The bucket
 * decides what passes, and users record refusals and waits in the entry themselves, since nothing
 * here links the two.
 */
#include "shim/throttle/throttle_limiters.hpp"

#include <algorithm>
#include <limits>

namespace kelvo::shim::throttle {

Limiter register_limiter(ThrottleRegistry& registry, std::string name, bool no_byte_count,
                         platform::async::Clock& clock, platform::async::LeakyBucketConfig config) {
  auto stats = registry.register_limiter(std::move(name), no_byte_count);
  return Limiter{std::make_shared<platform::async::LeakyBucket>(clock, config), std::move(stats)};
}

std::optional<Limiter> new_log_limiter(ThrottleRegistry& registry, std::uint64_t bytes_per_second,
                                       platform::async::Clock& clock) {
  // Returning before registration keeps an unlimited log out of the registry's names and reports.
  if (bytes_per_second == 0) return std::nullopt;
  // UINT64_MAX, for example, becomes 9223372036854775807.
  const std::uint64_t rate = std::min<std::uint64_t>(bytes_per_second, std::numeric_limits<std::int64_t>::max());
  return register_limiter(registry, "log", false, clock,
                          platform::async::LeakyBucketConfig(std::chrono::seconds(1), rate, rate, rate));
}

Limiter new_oom_throttle(ThrottleRegistry& registry, platform::async::Clock& clock) {
  return register_limiter(registry, "oom", true, clock,
                          platform::async::LeakyBucketConfig(std::chrono::seconds(2), 1, 1, 1));
}

}  // namespace kelvo::shim::throttle
