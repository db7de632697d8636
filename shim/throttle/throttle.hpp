#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

// How often a sandbox's rate limits bit: counted by the limiters and the VM
// metrics reader, reported once a minute.
namespace kelvo::shim::throttle {

// The counters of one registered rate limiter, updated without a lock.
struct ThrottleStats {
  ThrottleStats(std::string n, bool no_bytes) : name(std::move(n)), no_byte_count(no_bytes) {}

  // A refused item of `bytes` bytes.
  void count_drop(std::uint64_t bytes);
  // A wait of `micros` microseconds for the limiter.
  void count_wait(std::uint64_t micros);

  const std::string name;
  const bool no_byte_count;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> dropped_bytes{0};
  std::atomic<std::uint64_t> blocked{0};
  std::atomic<std::uint64_t> blocked_us{0};
};

// What a VM device's rate limiters reported, summed since the last report.
struct DeviceThrottleCounters {
  std::uint64_t rx_throttled = 0;
  std::uint64_t tx_throttled = 0;
  std::uint64_t rate_limiter_throttled = 0;
  std::uint64_t io_engine_throttled = 0;
};

// One per sandbox, shared by handle.
class ThrottleRegistry {
 public:
  // Registers a rate limiter; its users count through the returned handle.
  std::shared_ptr<ThrottleStats> register_limiter(std::string name, bool no_byte_count);

  // The names of the registered limiters, in registration order.
  std::vector<std::string> limiter_names();

  // Adds to a device's counters (saturating), creating them on first use.
  void add_device(const std::string& key, const DeviceThrottleCounters& counts);

  // The report parts since the last call, resetting what they took:
  // limiters in registration order, then devices in key order.
  std::vector<std::string> take_report();

 private:
  std::mutex stats_mutex_;
  std::vector<std::shared_ptr<ThrottleStats>> stats_;
  std::mutex devices_mutex_;
  std::map<std::string, DeviceThrottleCounters> devices_;
};

inline constexpr auto kReportPeriod = std::chrono::seconds(60);

// Logs "throttle: <parts>" at once and then every minute when anything bit,
// until `stop` is cancelled.
platform::Awaitable<void> report_loop(platform::async::CancellationToken stop,
                                      std::shared_ptr<ThrottleRegistry> registry, platform::async::Clock& clock);

}  // namespace kelvo::shim::throttle
