/*
 * Watches one process through a pidfd and cancels a token when that process ends. spawn() opens
 * the pidfd before it returns and settles two cases on the spot: an open error is logged and
 * leaves the token alone, while a process already gone cancels it. Otherwise the descriptor moves
 * into watch_vm_process(), which runs detached, waits for the exit and then cancels.
 */
#include "shim/vm/stop/vm_watcher.hpp"

#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"
#include "platform/process/pidfd_wait.hpp"
#include "shim/state/pidfd.hpp"

namespace kelvo::shim::vm::stop {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kVmWatcherLogTarget = "kelvo_sandbox_shim::vm_watcher";

}  // namespace

void spawn(const asio::any_io_executor& executor, std::uint32_t pid, platform::async::CancellationToken guest_dead) {
  auto pidfd = state::open_pidfd(pid);
  if (!pidfd) {
    platform::log::error(kVmWatcherLogTarget, "pidfd_open({}) failed: {}, VM crash detection disabled", pid,
                         pidfd.error().to_string());
    return;
  }
  // The result has two layers: the outer one carries an open error, and the inner one is empty
  // when the process no longer exists.
  if (!*pidfd) {
    platform::log::warn(kVmWatcherLogTarget, "VM process {} already exited", pid);
    guest_dead.cancel();
    return;
  }
  // Nothing stops the watch but the process's exit (or the runtime's end).
  platform::async::spawn(executor, platform::async::CancellationToken(), fmt::format("vm_watcher({})", pid),
                         watch_vm_process(std::move(guest_dead), std::move(**pidfd), pid));
}

platform::Awaitable<void> watch_vm_process(platform::async::CancellationToken guest_dead, platform::fs::UniqueFd pidfd,
                                           std::uint32_t pid) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watched(executor);
  boost::system::error_code error;
  watched.assign(pidfd.get(), error);
  if (error) {
    platform::log::error(kVmWatcherLogTarget, "AsyncFd for pidfd({}) failed: {}, VM crash detection disabled", pid,
                         platform::os_error_text(error.value()));
    co_return;
  }
  // From here `watched` owns the descriptor and closes it when the coroutine ends; keeping it in
  // `pidfd` too would close it twice. When assign fails, `pidfd` still owns it and closes it on
  // the early return.
  pidfd.release();
  try {
    co_await platform::process::wait_for_exit(watched);
  } catch (const boost::system::system_error&) {
    // The runtime is going away; it counts as the exit.
  }
  platform::log::warn(kVmWatcherLogTarget, "VM process {} exited unexpectedly", pid);
  guest_dead.cancel();
}

}  // namespace kelvo::shim::vm::stop
