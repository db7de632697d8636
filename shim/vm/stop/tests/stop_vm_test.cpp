/*
 * Runs stop_vm against a temporary host tree and checks what is left in the launch state and on
 * disk. The fixture lays out a jail and a data directory, and each test calls stop(), which drives
 * the coroutine to its end on a manual clock. One test stops a VM that was never launched, then
 * stops it again; the other puts a real child process in the launch state and expects it killed
 * and reaped.
 */
#include "shim/vm/stop/stop_vm.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "shim/vm/stop/tests/clock_driver.hpp"

namespace kelvo::shim::vm::stop {
namespace {

namespace fs = std::filesystem;

class StopVm : public ::testing::Test {
 protected:
  StopVm() {
    fs::create_directories(jail_.jail_root / "run");
    std::ofstream(jail_.jail_root / "run/glowspindle.socket") << "";
    fs::create_directories(jail_.data_dir / "images");
  }

  config::RuntimeConfig config() const {
    config::RuntimeConfig config;
    config.data_base_dir = dir_.string();
    return config;
  }

  std::expected<void, CleanupError> stop() {
    return testing::run_on_manual_clock(io_, clock_, pool_, stop_vm(services_, jail_, launch_)).result;
  }

  platform::testing::HostTree tree_;
  // Declaration order matters here: the initialiser of jail_ calls config(), which reads dir_, and
  // dir_ comes from tree_. services_ is built from pool_ and clock_ in the same way.
  const fs::path dir_ = tree_.paths().root();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
  platform::async::ManualClock clock_;
  const VmServices services_{{}, pool_, clock_};
  const VmJail jail_{config(), "sandbox00001", 4242};
  LaunchState launch_;
};

TEST_F(StopVm, NeverStartedStillCleansUp) {
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(launch_.token.is_cancelled());
  EXPECT_FALSE(launch_.child.has_value());
  EXPECT_FALSE(fs::exists(jail_.jail_root.parent_path()));
  EXPECT_FALSE(fs::exists(jail_.data_dir));
  EXPECT_TRUE(fs::exists(dir_ / "glowspindle"));

  // A second stop has nothing left to do.
  auto again = stop();
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST_F(StopVm, KillsAndReapsTheMonitor) {
  auto child = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(child) << child.error().to_string();
  // Taken before the child moves into launch_, because the pid is still needed after stop() has
  // emptied launch_.child.
  const pid_t pid = child->pid();
  launch_.child.emplace(std::move(*child));
  VmHandle launched;
  launched.pid = static_cast<std::uint32_t>(pid);
  launch_.launched = launched;

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(launch_.child.has_value());
  EXPECT_FALSE(launch_.launched);
  // Reaped, not left a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A zombie keeps its pid, so signal 0 would still succeed on one; ESRCH shows that the child has
  // been waited for.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(jail_.jail_root.parent_path()));
}

}  // namespace
}  // namespace kelvo::shim::vm::stop
