#include "shim/sandbox/sandbox_end.hpp"

namespace kelvo::shim::sandbox {

SandboxEnd::SandboxEnd(const platform::async::CancellationToken& guest_dead, platform::async::Clock& clock) {
  registration_ = guest_dead.on_cancel([state = state_, &clock] {
    const auto now = clock.system_now();
    std::lock_guard lock(state->mutex);
    if (!state->guest_dead_at) state->guest_dead_at = now;
  });
}

std::optional<std::chrono::system_clock::time_point> SandboxEnd::guest_dead_at() const {
  std::lock_guard lock(state_->mutex);
  return state_->guest_dead_at;
}

}  // namespace kelvo::shim::sandbox
