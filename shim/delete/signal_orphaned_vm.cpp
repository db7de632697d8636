#include "shim/delete/signal_orphaned_vm.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "shim/state/pidfd.hpp"
#include "shim/state/vm_pid.hpp"

namespace kelvo::shim {

platform::Result<void> signal_orphaned_vm(const std::filesystem::path& state_dir, const shared_types::SandboxId& id,
                                          const Diagnostics& diagnostics) {
  using platform::Error;
  auto text = platform::fs::read_file(state_dir / state::kVmPidFile);
  if (!text) {
    if (text.error().os_errno() == ENOENT) return {};
    return std::unexpected(std::move(text.error()).with_context("read vm.pid state file"));
  }
  auto record = state::parse_persisted_vm_pid(*text);
  if (!record) return std::unexpected(std::move(record.error()).with_context("parse PersistedVmPid"));

  auto pidfd = state::open_pidfd(record->pid);
  if (!pidfd) return std::unexpected(std::move(pidfd.error()).with_context("open pidfd"));
  if (!*pidfd) return {};
  auto inode_id = state::pidfd_inode_id((*pidfd)->get());
  if (!inode_id) return std::unexpected(std::move(inode_id.error()).with_context("read orphaned VM pidfs inode id"));
  // Another process has the pid now.
  if (*inode_id != record->inode_id) return {};

  diagnostics.line(fmt::format("delete: signalling orphaned VM PID {} for sandbox {}", record->pid, id.full()));
  // ESRCH: it ended on its own since the pidfd was opened.
  if (::syscall(SYS_pidfd_send_signal, (*pidfd)->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(Error::os(errno).with_context("signal orphaned vm"));
  }
  return {};
}

}  // namespace kelvo::shim
