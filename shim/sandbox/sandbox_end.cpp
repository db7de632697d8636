/*
 * Records when each of two cancellation tokens first fires. The constructor registers one callback
 * per token, and the callbacks and the readers meet in a shared state under its mutex.
 */
#include "shim/sandbox/sandbox_end.hpp"

namespace kelvo::shim::sandbox {

SandboxEnd::SandboxEnd(const platform::async::CancellationToken& guest_dead,
                       const platform::async::CancellationToken& sandbox_stopped, platform::async::Clock& clock)
    : guest_dead_registration_(stamp_on(guest_dead, &State::guest_dead_at, clock)),
      stopped_registration_(stamp_on(sandbox_stopped, &State::stopped_at, clock)) {}

platform::async::CancellationRegistration SandboxEnd::stamp_on(const platform::async::CancellationToken& token,
                                                               Stamp stamp, platform::async::Clock& clock) {
  // The callback owns a reference to the state, not to this object. The clock is captured by
  // reference and must outlive the registrations.
  return token.on_cancel([state = state_, stamp, &clock] {
    const auto now = clock.system_now();
    std::lock_guard lock(state->mutex);
    // Only an empty stamp is written, so the earliest recorded time stays.
    if (!((*state).*stamp)) (*state).*stamp = now;
  });
}

std::optional<std::chrono::system_clock::time_point> SandboxEnd::read(Stamp stamp) const {
  std::lock_guard lock(state_->mutex);
  return (*state_).*stamp;
}

std::optional<std::chrono::system_clock::time_point> SandboxEnd::guest_dead_at() const {
  return read(&State::guest_dead_at);
}

std::optional<std::chrono::system_clock::time_point> SandboxEnd::stopped_at() const { return read(&State::stopped_at); }

}  // namespace kelvo::shim::sandbox
