#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"
#include "shim/vm/jail_paths.hpp"

// The VM monitor, started inside its jail by the jail launcher.
namespace kelvo::shim::vm::launch {

// How long the launch waits for the API socket: 50 polls 100 ms apart.
inline constexpr int kSocketPolls = 50;
inline constexpr auto kSocketPollInterval = std::chrono::milliseconds(100);

// Finds both programs on PATH and starts the launcher; the child lands in the
// VM record. With `debug` its output goes to the data directory's
// "console.log", otherwise nowhere.
std::expected<void, VmError> spawn_monitor(GlowspindleVm& vm, const VmLaunchConfig& config,
                                           const boost::asio::any_io_executor& executor);

// Waits until the monitor's API socket exists; fails as soon as the monitor
// has exited, or when the socket has not appeared after the last poll.
platform::Awaitable<std::expected<void, VmError>> wait_for_api_socket(GlowspindleVm& vm);

}  // namespace kelvo::shim::vm::launch
