#include "platform/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/process/pidfd_wait.hpp"

extern char** environ;

namespace kelvo::platform::process {

using fs::UniqueFd;

namespace asio = boost::asio;

namespace {

// Not yet in every libc's idtype_t.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Reaps the ended child behind `pidfd`; nullopt when it still runs (with WNOHANG).
Result<std::optional<ExitStatus>> reap(int pidfd, int options) {
  siginfo_t info{};
  if (::waitid(kIdPidfd, static_cast<id_t>(pidfd), &info, WEXITED | options) != 0) {
    return std::unexpected(Error::from_errno("waitid", errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
  return ExitStatus::signaled(info.si_status, info.si_code == CLD_DUMPED);
}

constexpr auto kReapRecheck = std::chrono::seconds(1);

// Reaps a killed child once it has ended, without holding up a thread. Its
// pidfd reads as ended once it is a zombie, but a zombie that another
// process traces is only reapable once that tracer lets go: then the reap
// is tried again every kReapRecheck.
Awaitable<void> reap_when_ended(Pipe pidfd) {
  co_await wait_for_exit(pidfd);
  asio::steady_timer recheck(pidfd.get_executor());
  for (;;) {
    auto reaped = reap(pidfd.native_handle(), WNOHANG);
    if (!reaped || *reaped) co_return;
    recheck.expires_after(kReapRecheck);
    co_await recheck.async_wait(asio::use_awaitable);
  }
}

// The "NAME=value" strings of the child's environment.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  if (!command.clear_env) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  result.reserve(vars.size());
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

Result<Child> spawn(const asio::any_io_executor& executor, const Command& command) {
  if (command.argv.empty()) return std::unexpected(Error("spawn: empty argument vector"));
  const std::string& program = command.argv.front();
  auto fail = [&](std::string_view what, int err) {
    return std::unexpected(Error::from_errno(fmt::format("spawn {}: {}", program, what), err));
  };

  SpawnSetup setup;
  // The child starts with no blocked signals and default dispositions,
  // whatever the async runtime set up in this process.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  // Parent ends of the pipes, and child ends to close once the child has them.
  std::array<UniqueFd, 3> parent_ends;
  std::array<UniqueFd, 3> child_ends;
  const std::array<const Stdio*, 3> streams = {&command.in, &command.out, &command.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& stdio = *streams[target];
    switch (stdio.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Kind::Fd:
        posix_spawn_file_actions_adddup2(&setup.actions, stdio.borrowed_fd(), target);
        break;
      case Stdio::Kind::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno);
        // fds[0] reads, fds[1] writes: the child reads its stdin.
        const bool child_reads = target == 0;
        child_ends[target] = UniqueFd(child_reads ? fds[0] : fds[1]);
        parent_ends[target] = UniqueFd(child_reads ? fds[1] : fds[0]);
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target);
        break;
      }
    }
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  // Only the three standard streams pass: descriptors opened without
  // close-on-exec (Asio's accepted sockets) must not keep a peer's connection
  // alive in a child that outlives this process.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  std::vector<std::string> argv_strings = command.argv;
  std::vector<std::string> env_strings = child_environment(command);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  if (int err = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      err != 0) {
    return fail("start", err);
  }
  for (auto& end : child_ends) end.reset();

  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail("pidfd_open", err);
  }

  Child child(pid, Pipe(executor, pidfd), command.own_process_group);
  std::array<std::optional<Pipe>*, 3> ends = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    if (parent_ends[i]) ends[i]->emplace(executor, parent_ends[i].release());
  }
  return child;
}

Child::~Child() {
  if (!pidfd_.is_open() || status_ || released_) return;
  pidfd_send_signal(pidfd_.native_handle(), SIGKILL);
  if (auto reaped = reap(pidfd_.native_handle(), WNOHANG); !reaped || *reaped) return;
  // The kill takes a moment: the reap waits for it on the executor.
  const auto executor = pidfd_.get_executor();
  asio::co_spawn(executor, reap_when_ended(std::move(pidfd_)), asio::detached);
}

int Child::pidfd() const { return const_cast<Pipe&>(pidfd_).native_handle(); }

Result<void> Child::kill(int signal) {
  if (status_) return {};
  if (pidfd_send_signal(pidfd_.native_handle(), signal) != 0 && errno != ESRCH) {
    return std::unexpected(Error::from_errno(fmt::format("signal {} to pid {}", signal, pid_), errno));
  }
  return {};
}

Result<void> Child::kill_group(int signal) {
  if (!group_leader_) return std::unexpected(Error(fmt::format("pid {} leads no process group", pid_)));
  if (status_) return std::unexpected(Error(fmt::format("process group {}: its leader is reaped", pid_)));
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) {
    return std::unexpected(Error::from_errno(fmt::format("signal {} to process group {}", signal, pid_), errno));
  }
  return {};
}

Awaitable<void> Child::ended() {
  if (!status_) co_await wait_for_exit(pidfd_);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  auto reaped = reap(pidfd_.native_handle(), WNOHANG);
  if (reaped && *reaped) status_ = **reaped;
  return reaped;
}

Awaitable<Result<ExitStatus>> Child::wait() {
  while (!status_) {
    auto reaped = try_wait();
    if (!reaped) co_return std::unexpected(std::move(reaped.error()));
    if (*reaped) break;
    co_await wait_for_exit(pidfd_);
  }
  co_return *status_;
}

}  // namespace kelvo::platform::process
