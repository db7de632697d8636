#include "shim/entry/signal_orphaned_vm.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/fs/unique_fd.hpp"
#include "shim/state/pidfd.hpp"
#include "shim/state/vm_pid.hpp"

namespace kelvo::shim::entry {

namespace {

// Enough for any jail; a deeper directory is not looked at.
constexpr int kMaxDepth = 64;
// A process id in decimal.
constexpr std::size_t kVmPidFileMaxBytes = 64;
// The kernel keeps every pid below this (PID_MAX_LIMIT), whatever pid_max says.
constexpr std::uint32_t kPidMaxLimit = 4 * 1024 * 1024;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the directory `link` (a process's root or working directory) is
// `dir` or lies below it. Compared by identity, not by name: a process of
// another mount namespace may show the same path for another directory.
bool lies_in(const std::filesystem::path& link, const struct stat& dir) {
  platform::fs::UniqueFd current(::open(link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; current && depth < kMaxDepth; ++depth) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return false;
    if (same_file(here, dir)) return true;
    platform::fs::UniqueFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    // At the top, ".." is the directory itself.
    if (!parent || ::fstat(parent.get(), &above) != 0 || same_file(above, here)) return false;
    current = std::move(parent);
  }
  return false;
}

// Whether process `pid`'s root or working directory lies in `dir`.
bool jailed(const std::filesystem::path& proc, std::string_view pid, const struct stat& dir) {
  return lies_in(proc / pid / "root", dir) || lies_in(proc / pid / "cwd", dir);
}

}  // namespace

void signal_jailed_processes(const std::filesystem::path& proc, const std::filesystem::path& jail_dir,
                             const shared_types::SandboxId& id, const Diagnostics& diagnostics) {
  struct stat jail {};
  if (::stat(jail_dir.c_str(), &jail) != 0) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!jailed(proc, name, jail)) continue;
    // Checked again through the pidfd's process: the pid may have passed to another since.
    auto pidfd = state::open_pidfd(static_cast<std::uint32_t>(std::stoul(name)));
    if (!pidfd || !*pidfd || !jailed(proc, name, jail)) continue;
    diagnostics.line(fmt::format("delete: signalling process {} left in the jail of sandbox {}", name, id.full()));
    ::syscall(SYS_pidfd_send_signal, (*pidfd)->get(), SIGKILL, nullptr, 0);
  }
}

std::expected<void, OrphanedVmError> signal_orphaned_vm(const std::filesystem::path& state_dir,
                                                        const shared_types::SandboxId& id,
                                                        const ReadRecord& read_record, const Diagnostics& diagnostics) {
  using platform::Error;
  auto fail = [](Error error, std::string_view context, bool retryable = true) {
    return std::unexpected(OrphanedVmError{std::move(error).with_context(std::string(context)), retryable});
  };
  auto text = read_record(state_dir / state::kVmPidFile, kVmPidFileMaxBytes);
  if (!text) {
    const int os_errno = text.error().os_errno();
    if (os_errno == ENOENT) return {};
    return fail(std::move(text.error()), "read vm.pid state file", read_may_clear(os_errno));
  }
  auto record = state::parse_persisted_vm_pid(*text);
  if (!record) return fail(std::move(record.error()), "parse PersistedVmPid", false);

  auto pidfd = state::open_pidfd(record->pid);
  // A pid that no process can have is refused again by every later run.
  const bool possible_pid = record->pid != 0 && record->pid < kPidMaxLimit;
  if (!pidfd) return fail(std::move(pidfd.error()), "open pidfd", possible_pid);
  if (!*pidfd) return {};
  auto inode_id = state::pidfd_inode_id((*pidfd)->get());
  if (!inode_id) return fail(std::move(inode_id.error()), "read orphaned VM pidfs inode id");
  // Another process has the pid now.
  if (*inode_id != record->inode_id) return {};

  diagnostics.line(fmt::format("delete: signalling orphaned VM PID {} for sandbox {}", record->pid, id.full()));
  // ESRCH: it ended on its own since the pidfd was opened.
  if (::syscall(SYS_pidfd_send_signal, (*pidfd)->get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return fail(Error::os(errno), "signal orphaned vm");
  }
  return {};
}

}  // namespace kelvo::shim::entry
