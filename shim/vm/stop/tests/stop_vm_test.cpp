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
  StopVm()
      : vm_(VmServices({}, pool_, clock_), config(), "sandbox00001", 4242,
            std::make_shared<throttle::ThrottleRegistry>()) {
    fs::create_directories(vm_.jail.jail_root / "run");
    std::ofstream(vm_.jail.jail_root / "run/glowspindle.socket") << "";
    fs::create_directories(vm_.jail.data_dir / "images");
  }

  config::RuntimeConfig config() const {
    config::RuntimeConfig config;
    config.data_base_dir = dir_.string();
    return config;
  }

  std::expected<void, CleanupError> stop() { return testing::run_on_manual_clock(io_, clock_, stop_vm(vm_)).result; }

  platform::testing::HostTree tree_;
  const fs::path dir_ = tree_.paths().root();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
  platform::async::ManualClock clock_;
  GlowspindleVm vm_;
};

TEST_F(StopVm, NeverStartedStillCleansUp) {
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_TRUE(vm_.token.is_cancelled());
  EXPECT_FALSE(vm_.has_process());
  EXPECT_FALSE(fs::exists(vm_.jail.jail_root.parent_path()));
  EXPECT_FALSE(fs::exists(vm_.jail.data_dir));
  EXPECT_TRUE(fs::exists(dir_ / "glowspindle"));

  // A second stop has nothing left to do.
  auto again = stop();
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST_F(StopVm, KillsAndReapsTheMonitor) {
  auto child = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(child) << child.error().to_string();
  const pid_t pid = child->pid();
  vm_.child.emplace(std::move(*child));
  VmHandle launched;
  launched.pid = static_cast<std::uint32_t>(pid);
  vm_.launched = launched;

  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_FALSE(vm_.has_process());
  EXPECT_FALSE(vm_.process());
  // Reaped, not left a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(vm_.jail.jail_root.parent_path()));
}

}  // namespace
}  // namespace kelvo::shim::vm::stop
