#include "shim/vm/stop/vm_watcher.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::shim::vm::vm_watcher {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::vm_watcher";

void log_disabled(std::uint32_t pid, const std::string& error) {
  platform::log::error(kLogTarget, "pidfd_open({}) failed: {}, VM crash detection disabled", pid, error);
}

}  // namespace

void spawn(const asio::any_io_executor& executor, std::uint32_t pid, platform::async::CancellationToken guest_dead) {
  if (pid == 0) {
    log_disabled(pid, fmt::format("invalid pid {}", pid));
    return;
  }
  platform::fs::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!pidfd) {
    const int err = errno;
    if (err != ESRCH) {
      log_disabled(pid, platform::os_error_text(err));
      return;
    }
    platform::log::warn(kLogTarget, "VM process {} already exited", pid);
    guest_dead.cancel();
    return;
  }
  // Nothing stops the watch but the process's exit (or the runtime's end).
  platform::async::spawn(executor, platform::async::CancellationToken(), fmt::format("vm_watcher({})", pid),
                         watch_vm_process(std::move(guest_dead), std::move(pidfd), pid));
}

platform::Awaitable<void> watch_vm_process(platform::async::CancellationToken guest_dead, platform::fs::UniqueFd pidfd,
                                           std::uint32_t pid) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watched(executor);
  boost::system::error_code error;
  watched.assign(pidfd.get(), error);
  if (error) {
    platform::log::error(kLogTarget, "AsyncFd for pidfd({}) failed: {}, VM crash detection disabled", pid,
                         platform::os_error_text(error.value()));
    co_return;
  }
  pidfd.release();
  // An error here means the runtime is going away; it counts as the exit.
  co_await watched.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, error));
  platform::log::warn(kLogTarget, "VM process {} exited unexpectedly", pid);
  guest_dead.cancel();
}

}  // namespace kelvo::shim::vm::vm_watcher
