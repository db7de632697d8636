#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/process/child.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch_config.hpp"

// The VM monitor, started inside its jail by the jail launcher.
namespace kelvo::shim::vm::launch {

// How long the launch waits for the API socket: 50 polls 100 ms apart.
inline constexpr int kSocketPolls = 50;
inline constexpr auto kSocketPollInterval = std::chrono::milliseconds(100);

// Finds both programs on PATH and starts the launcher. With `debug` its
// output goes to the data directory's "console.log", otherwise nowhere.
std::expected<platform::process::Child, VmError> spawn_monitor(const VmJail& jail, const VmLaunchConfig& config,
                                                               const boost::asio::any_io_executor& executor);

// Waits until the monitor's API socket exists; fails as soon as the monitor
// has exited, or when the socket has not appeared after the last poll.
platform::Awaitable<std::expected<void, VmError>> wait_for_api_socket(const std::filesystem::path& api_socket_path,
                                                                      platform::process::Child& monitor,
                                                                      platform::async::Clock& clock);

}  // namespace kelvo::shim::vm::launch
