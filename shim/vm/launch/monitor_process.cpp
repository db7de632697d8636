/*
 * Starts the monitor by way of its jail launcher and then watches for the socket that shows it is
 * ready for API calls. spawn_monitor resolves the programs, clears the socket path, chooses where
 * output goes and returns the child process. wait_for_api_socket takes that child and polls both
 * it and the path, so a monitor that dies early is reported without waiting out the full time. The
 * two share the jail's socket path, which has to be empty before the process starts.
 */
#include "shim/vm/launch/monitor_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/child.hpp"
#include "shared-types/quoted.hpp"
#include "shim/vm/launch/find_executable.hpp"
#include "shim/vm/launch/jail.hpp"
#include "shim/vm/log_target.hpp"

namespace kelvo::shim::vm::launch {

namespace {

// A path that cannot be checked counts as absent, so the wait simply polls again.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The jail launcher's arguments (without its own name) that start
// `glowspindle` in the sandbox's jail.
std::vector<std::string> clavern_args(const VmJail& jail, const std::filesystem::path& glowspindle,
                                      const VmLaunchConfig& config) {
  // clang-format off
  std::vector<std::string> args = {
      "--id", jail.short_id,
      "--exec-file", glowspindle.native(),
      "--uid", std::to_string(jail.uid),
      "--gid", std::to_string(jail.gid),
      "--chroot-base-dir", jail.data_base_dir.native(),
      "--netns", config.netns_path.native(),
      "--", "--api-sock", std::string(kApiSocketName), "--enable-pci"};
  // clang-format on
  if (config.debug) args.insert(args.end(), {"--log-path", "log", "--level", "Debug"});
  // The debug options were appended behind the "--", among the arguments meant for glowspindle and
  // not for the launcher.
  return args;
}

}  // namespace

std::expected<platform::process::Child, VmError> spawn_monitor(const VmJail& jail, const VmLaunchConfig& config,
                                                               const boost::asio::any_io_executor& executor) {
  // Both lookups come before anything on disk is touched, so a missing program leaves the
  // directories and an old socket as they were.
  auto glowspindle = find_executable("glowspindle");
  if (!glowspindle) return std::unexpected(std::move(glowspindle.error()));
  auto clavern = find_executable("clavern");
  if (!clavern) return std::unexpected(std::move(clavern.error()));
  auto args = clavern_args(jail, *glowspindle, config);
  // The launcher's full path goes in front as the command's first element, which clavern_args
  // leaves out.
  args.insert(args.begin(), clavern->native());
  platform::log::info(kGlowspindleLogTarget, "Clavern will enter network namespace: {}", config.netns_path.string());
  platform::log::info(kGlowspindleLogTarget, "Starting glowspindle with socket: {}",
                      shared_types::quoted(jail.api_socket_path.native()));
  platform::process::Command command(std::move(args));

  if (auto made = platform::fs::create_directories(jail.api_socket_path.parent_path(), 0777); !made) {
    return std::unexpected(io_error(made.error()));
  }
  // A socket left from an earlier run must not pass for the new monitor's.
  ::unlink(jail.api_socket_path.c_str());

  command.in = platform::process::Stdio::null();
  // Declared outside the branch so that the descriptor stays open until the child has been
  // spawned; it is closed when the function returns.
  platform::fs::UniqueFd console;
  if (config.debug) {
    const auto log_path = jail.data_dir / "console.log";
    // O_TRUNC starts the log afresh on each launch.
    console.reset(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!console) return std::unexpected(VmError::io_errno(errno));
    // Output and errors use one open file and so one write position, which keeps them from
    // overwriting each other.
    command.out = platform::process::Stdio::fd(console.get());
    command.err = platform::process::Stdio::fd(console.get());
  } else {
    command.out = platform::process::Stdio::null();
    command.err = platform::process::Stdio::null();
  }

  auto child = platform::process::spawn(executor, command);
  // The errno value is wrapped in the system category, so the error keeps both its number and the
  // system's text for it.
  if (!child) return std::unexpected(VmError::spawn(std::error_code(child.error().os_errno(), std::system_category())));
  return std::move(*child);
}

platform::Awaitable<std::expected<void, VmError>> wait_for_api_socket(const std::filesystem::path& api_socket_path,
                                                                      platform::process::Child& monitor,
                                                                      platform::async::Clock& clock) {
  for (int poll = 0; poll < kSocketPolls; ++poll) {
    // The socket counts even when the monitor has exited since making it.
    if (path_exists(api_socket_path)) co_return std::expected<void, VmError>{};
    // The result has two layers: whether the query worked, and whether there is an exit status. A
    // failed query is treated like a monitor that is still running.
    const auto ended = monitor.try_wait();
    if (ended && *ended) co_return std::unexpected(VmError::api("glowspindle exited: " + (*ended)->to_string()));
    co_await clock.sleep(kSocketPollInterval);
  }
  // The loop ends with a sleep, so this last look catches a socket made during it. That makes 51
  // checks over about 5 seconds.
  if (!path_exists(api_socket_path)) co_return std::unexpected(VmError::api("socket not created"));
  co_return std::expected<void, VmError>{};
}

}  // namespace kelvo::shim::vm::launch
