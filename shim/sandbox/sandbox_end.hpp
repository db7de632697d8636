#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::shim::sandbox {

// What WaitSandbox needs to tell a stop from a death: whether a stop has
// taken the sandbox down, and when the guest was first seen dead (stamped
// by the first setting of `guest_dead`).
class SandboxEnd {
 public:
  SandboxEnd(const platform::async::CancellationToken& guest_dead, platform::async::Clock& clock);

  void mark_stopping() { state_->stopping = true; }
  bool stopping() const { return state_->stopping; }
  std::optional<std::chrono::system_clock::time_point> guest_dead_at() const;

 private:
  struct State {
    std::atomic<bool> stopping = false;
    mutable std::mutex mutex;
    std::optional<std::chrono::system_clock::time_point> guest_dead_at;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::async::CancellationRegistration registration_;
};

}  // namespace kelvo::shim::sandbox
