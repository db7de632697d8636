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
// taken the sandbox down, and when the guest was first seen dead and the
// sandbox first seen stopped (stamped by the first setting of `guest_dead`
// and of `sandbox_stopped`).
class SandboxEnd {
 public:
  SandboxEnd(const platform::async::CancellationToken& guest_dead,
             const platform::async::CancellationToken& sandbox_stopped, platform::async::Clock& clock);

  void mark_stopping() { state_->stopping = true; }
  bool stopping() const { return state_->stopping; }
  std::optional<std::chrono::system_clock::time_point> guest_dead_at() const;
  std::optional<std::chrono::system_clock::time_point> stopped_at() const;

 private:
  struct State {
    std::atomic<bool> stopping = false;
    mutable std::mutex mutex;
    std::optional<std::chrono::system_clock::time_point> guest_dead_at;
    std::optional<std::chrono::system_clock::time_point> stopped_at;
  };
  using Stamp = std::optional<std::chrono::system_clock::time_point> State::*;

  platform::async::CancellationRegistration stamp_on(const platform::async::CancellationToken& token, Stamp stamp,
                                                     platform::async::Clock& clock);
  std::optional<std::chrono::system_clock::time_point> read(Stamp stamp) const;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  platform::async::CancellationRegistration guest_dead_registration_;
  platform::async::CancellationRegistration stopped_registration_;
};

}  // namespace kelvo::shim::sandbox
