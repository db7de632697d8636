#pragma once

#include <chrono>
#include <unordered_set>
#include <vector>

#include "cri-proxy/kelvo_containers.hpp"
#include "cri-proxy/sandbox_map.hpp"
#include "cri-proxy/shim_connection.hpp"
#include "cri-proxy/storage_stats_cache.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

// The periodic collection of the containers' storage figures from the shims.
namespace kelvo::cri_proxy::storage_stats {

inline constexpr std::chrono::seconds kPeriod{30};
// A tick taken later than this after its due time restarts the grid from then.
inline constexpr std::chrono::milliseconds kLateTick{5};
inline constexpr std::size_t kConcurrentExchanges = 8;
// The whole exchange with one sandbox: connection and call.
inline constexpr std::chrono::seconds kExchangeTimeout{10};
inline constexpr std::chrono::seconds kCallTimeout{5};

// The proxy's shared state a pass reads and writes; copies share it.
class Inputs {
 public:
  Inputs(SandboxMap sandboxes, KelvoContainers records, StorageStatsCache cache)
      : sandboxes(std::move(sandboxes)), records(std::move(records)), cache(std::move(cache)) {}

  SandboxMap sandboxes;
  KelvoContainers records;
  StorageStatsCache cache;
};

// Time, connections and the call's time limit; tests replace them.
class Environment {
 public:
  explicit Environment(platform::async::Clock& clock = platform::async::real_clock(),
                       SocketConnector& connector = system_connector(),
                       platform::async::Duration call_timeout = kCallTimeout)
      : clock(&clock), connector(&connector), call_timeout(call_timeout) {}

  platform::async::Clock* clock;
  SocketConnector* connector;
  platform::async::Duration call_timeout;
};

// Runs a pass at once and then every kPeriod until `token` is cancelled. The
// token is looked at only between passes: a pass always runs to its end, even
// when the task is cancelled through its spawn.
platform::Awaitable<void> run(Inputs inputs, platform::async::CancellationToken token,
                              Environment environment = Environment());

// One pass: asks every sandbox of the records, at most kConcurrentExchanges
// at a time, and merges the answers into the cache.
platform::Awaitable<void> collect(Inputs inputs, Environment environment = Environment());

// Merges a pass's reports, logging every entry refused.
void process_sandbox_stats(StorageStatsCache& cache, const std::unordered_set<std::string>& pass_ids,
                           const std::vector<SandboxReport>& reports);

}  // namespace kelvo::cri_proxy::storage_stats
