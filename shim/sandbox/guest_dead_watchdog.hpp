#pragma once

#include <chrono>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"

namespace kelvo::shim::sandbox {

// How long a dead guest is left before the shim ends itself.
inline constexpr std::chrono::seconds kGuestDeadGrace{60};

// Once `guest_dead` is set, waits `grace` and then sets `exit_requested`, so
// that the serve loop tears the sandbox down and containerd sees the shim
// exit. Ends without doing anything once `exit_requested` is set.
platform::Awaitable<void> guest_dead_watchdog(platform::async::CancellationToken guest_dead,
                                              platform::async::CancellationToken exit_requested,
                                              platform::async::Duration grace, platform::async::Clock& clock);

}  // namespace kelvo::shim::sandbox
