#pragma once

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "shim/sandbox/sandbox_end.hpp"

namespace kelvo::shim::sandbox {

// The sandbox's three signals, set once from anywhere and awaited without a
// lock, and how the sandbox ended, stamped by the first setting of two of them.
struct SandboxSignals {
  explicit SandboxSignals(platform::async::Clock& clock) : end(guest_dead, sandbox_stopped, clock) {}
  SandboxSignals(const SandboxSignals&) = delete;
  SandboxSignals& operator=(const SandboxSignals&) = delete;

  platform::async::CancellationToken guest_dead;       // the guest is gone
  platform::async::CancellationToken shutdown;         // exit requested: ends the serve loop
  platform::async::CancellationToken sandbox_stopped;  // releases WaitSandbox
  // For WaitSandbox.
  SandboxEnd end;
};

}  // namespace kelvo::shim::sandbox
