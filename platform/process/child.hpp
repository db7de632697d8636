#pragma once

#include <sys/types.h>

#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/process/command.hpp"
#include "platform/process/exit_status.hpp"

namespace kelvo::platform::process {

using Pipe = boost::asio::posix::stream_descriptor;

// A started child process, addressed through its pidfd so that a recycled
// pid can never be signalled by mistake. A child that is still running when
// its handle is destroyed is killed, unless it was released, and reaped by a
// task on the handle's executor once it has ended: the destroying thread
// never waits for it.
class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int pidfd() const;

  // The parent's ends of the streams the command asked to pipe; each can be taken once.
  std::optional<Pipe> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<Pipe> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<Pipe> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Sends `signal`. A child that has already exited is not an error.
  Result<void> kill(int signal);

  // Sends `signal` to the process group the child leads (own_process_group),
  // also to what the child started. Only until the child is reaped: its
  // unreaped pid keeps the group's id from being reused.
  Result<void> kill_group(int signal);

  // Completes once the child has ended, without reaping it. Cancellable.
  Awaitable<void> ended();

  // Waits for the child to end and reaps it. Cancellable; afterwards the
  // child is still there to wait for again.
  Awaitable<Result<ExitStatus>> wait();

  // The status if the child has ended (reaping it), nullopt if it still runs.
  Result<std::optional<ExitStatus>> try_wait();

  // Lets the child outlive this handle.
  void release() { released_ = true; }

 private:
  friend Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command);
  Child(pid_t pid, Pipe pidfd, bool group_leader)
      : pid_(pid), pidfd_(std::move(pidfd)), group_leader_(group_leader) {}

  pid_t pid_;
  Pipe pidfd_;  // readable once the child has ended
  bool group_leader_;
  std::optional<ExitStatus> status_;
  bool released_ = false;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// Starts `command`; its pipes are bound to `executor`.
Result<Child> spawn(const boost::asio::any_io_executor& executor, const Command& command);

}  // namespace kelvo::platform::process
