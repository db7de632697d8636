/*
 * Starts real sleep processes and checks how the watcher turns their end into a cancelled token
 * and a log line. The tests cover a process killed while it is watched, one reaped before the
 * watch begins, and pids that cannot be opened. The child and the watch share the fixture's
 * io_context, so the detached watch makes progress when a test drains or runs it.
 */
#include "shim/vm/stop/vm_watcher.hpp"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim::vm::stop {
namespace {

using platform::async::CancellationToken;

class VmWatcher : public ::testing::Test {
 protected:
  platform::process::Child start_monitor() {
    auto child = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
    if (!child) throw std::runtime_error(child.error().to_string());
    return std::move(*child);
  }

  boost::asio::io_context io_;
  CancellationToken guest_dead_;
  platform::testing::LogCapture logs_;
};

TEST_F(VmWatcher, KilledMonitorCancelsTheToken) {
  auto monitor = start_monitor();
  const auto pid = static_cast<std::uint32_t>(monitor.pid());
  spawn(io_.get_executor(), pid, guest_dead_);
  // Lets the detached watch reach its wait while the process is alive, so the next check shows
  // that starting a watch does not cancel the token by itself.
  platform::testing::drain(io_);
  EXPECT_FALSE(guest_dead_.is_cancelled());

  ASSERT_TRUE(monitor.kill(SIGKILL));
  platform::testing::run(io_, guest_dead_.cancelled());
  EXPECT_TRUE(logs_.contains(fmt::format("VM process {} exited unexpectedly", pid)));
}

TEST_F(VmWatcher, MonitorAlreadyGoneCancelsAtOnce) {
  auto monitor = start_monitor();
  const auto pid = static_cast<std::uint32_t>(monitor.pid());
  ASSERT_TRUE(monitor.kill(SIGKILL));
  // Waiting reaps the child and frees its pid. A zombie would still have a pid that pidfd_open
  // accepts, and the test would take the other path.
  ASSERT_TRUE(platform::testing::run(io_, monitor.wait()));

  spawn(io_.get_executor(), pid, guest_dead_);
  // There is no drain before this check: the cancellation happens inside the spawn() call itself.
  EXPECT_TRUE(guest_dead_.is_cancelled());
  EXPECT_TRUE(logs_.contains(fmt::format("VM process {} already exited", pid)));
}

TEST_F(VmWatcher, UnopenablePidDisablesTheWatch) {
  struct Case {
    std::uint32_t pid;
    const char* line;
  };
  const Case cases[] = {
      {0, "pidfd_open(0) failed: invalid pid 0, VM crash detection disabled"},
      // Beyond pid_t: refused before it can reach the kernel as a negative number.
      {4294967295, "pidfd_open(4294967295) failed: invalid pid 4294967295, VM crash detection disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    spawn(io_.get_executor(), c.pid, guest_dead_);
    platform::testing::drain(io_);
    EXPECT_FALSE(guest_dead_.is_cancelled());
    EXPECT_TRUE(logs_.contains(c.line));
  }
}

}  // namespace
}  // namespace kelvo::shim::vm::stop
