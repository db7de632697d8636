#include "sdk/qiz-forgix-runtime/client/retries/rate_limiter_map.hpp"

#include <mutex>
#include <unordered_map>

namespace qiz::forgix::runtime::client::retries {

namespace {

// Its lock is never held together with a limiter's: lookups only copy the
// handle out.
struct RateLimiterMap {
  std::mutex mutex;
  std::unordered_map<RetryPartition, ClientRateLimiter, RetryPartitionHash> limiters;
};

RateLimiterMap& rate_limiter_map() {
  static RateLimiterMap map;
  return map;
}

}  // namespace

ClientRateLimiter rate_limiter_for_partition(const RetryPartition& partition, double now_secs) {
  auto& map = rate_limiter_map();
  std::lock_guard lock(map.mutex);
  auto found = map.limiters.find(partition);
  if (found == map.limiters.end()) found = map.limiters.emplace(partition, ClientRateLimiter(now_secs)).first;
  return found->second;
}

std::optional<ClientRateLimiter> find_rate_limiter(const RetryPartition& partition) {
  auto& map = rate_limiter_map();
  std::lock_guard lock(map.mutex);
  auto found = map.limiters.find(partition);
  return found == map.limiters.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace qiz::forgix::runtime::client::retries
