// OOM watchers that only record what they were started with, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shim/sandbox/oom_watchers.hpp"

namespace kelvo::shim::sandbox::testing {

// Starts no watching: each call becomes one line, "guest <id> <throttle name>" or "host <id> <vm
// pid>". Both kinds go into the same list, so a test can also check their order relative to each
// other.
class RecordingOomWatchers final : public OomWatchers {
 public:
  void start_guest_watcher(const boost::asio::any_io_executor&, const OomWatchedSandbox& sandbox, protocol::AgentClient,
                           protocol::TaskClient, throttle::Limiter throttle) override {
    record(fmt::format("guest {} {}", sandbox.id.full(), throttle.stats->name));
  }
  void start_host_watcher(const boost::asio::any_io_executor&, const OomWatchedSandbox& sandbox,
                          std::uint32_t vm_pid) override {
    record(fmt::format("host {} {}", sandbox.id.full(), vm_pid));
  }

  // Returns a copy made under the lock, so the caller can go through it while further starts are
  // recorded.
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    started_.push_back(std::move(call));
  }

  // Mutable because started() is const and still has to lock.
  mutable std::mutex mutex_;
  std::vector<std::string> started_;
};

}  // namespace kelvo::shim::sandbox::testing
