// StartSandbox with the real VM backend: the jail launcher and VM monitor
// stand-ins on PATH, in a tmpfs of a private mount namespace.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "build_paths.hpp"
#include "platform/async/timeout.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shim/sandbox/start_sandbox.hpp"
#include "shim/sandbox/teardown.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"
#include "shim/state/vm_pid.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;
namespace sandbox_api = protocol::sandbox_api;
using namespace std::chrono_literals;

// The tmpfs and the jail's mounts stay in this program's namespace.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

class StartSandboxHostWithStandIns : public StartFixture {
 protected:
  static void SetUpTestSuite() {
    const std::string path = std::string(build_paths::kFakesPath) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }

  StartSandboxHostWithStandIns() {
    if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, nullptr) != 0) throw std::runtime_error("mount tmpfs failed");
    fs::create_directories(images_);
    std::ofstream(images_ / "vmlinuz") << "kernel";
    std::ofstream(images_ / "rootfs.ext4") << "rootfs";
    // The jail clean-up reads the real mount table.
    fs::create_directories(dir_ / "proc/self");
    fs::create_symlink("/proc/self/mountinfo", dir_ / "proc/self/mountinfo");
    config::RuntimeConfig runtime;
    runtime.data_base_dir = base_.native();
    runtime.kernel_path = (images_ / "vmlinux").native();
    make_shim(runtime, false);
    real_pause_ = std::chrono::milliseconds(50);
    ::setenv("KELVO_FAKE_VM_RECORD", (data_ / "record.jsonl").c_str(), 1);
    create(true);
  }

  ~StartSandboxHostWithStandIns() override {
    ::unsetenv("KELVO_FAKE_VM_MODE");
    ::unsetenv("KELVO_FAKE_VM_RECORD");
    ::umount2(data_.c_str(), MNT_DETACH);
  }

  // Direct children of this process: the jail launcher turned VM monitor among them.
  static std::size_t child_processes() {
    std::size_t children = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto after_name = line.rfind(')');
      if (after_name == std::string::npos) continue;
      std::istringstream fields(line.substr(after_name + 2));
      std::string state;
      long parent = 0;
      fields >> state >> parent;
      children += parent == ::getpid() && state != "Z";
    }
    return children;
  }

  // Waits in real time, up to the hang limit, until `reached` holds: run
  // before each move of the clock, so that the shim's polls of the monitor
  // never outrun a monitor that a busy machine is slow to start.
  static void let_the_monitor_reach(const std::function<bool()>& reached) {
    const auto limit = std::chrono::steady_clock::now() + platform::testing::kHangLimit;
    while (!reached() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  }

  static bool mounted_under(const fs::path& dir) {
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
      if (line.find(" " + dir.string() + "/") != std::string::npos) return true;
    }
    return false;
  }

  platform::Awaitable<SandboxResult<sandbox_api::StartSandboxResponse>> start_call() {
    platform::ttrpc::RequestContext context;
    sandbox_api::StartSandboxRequest request;
    request.set_sandbox_id(std::string(kStartId));
    co_return co_await start_sandbox(shim_, context, std::move(request));
  }

  fs::path data_ = dir_ / "data";
  fs::path images_ = data_ / "images";
  fs::path base_ = data_ / "base";
  fs::path jail_root_ = base_ / "glowspindle" / std::string(kStartId.substr(0, 12)) / "root";

 private:
  bool made_ = fs::create_directories(dir_ / "data");
};

TEST_F(StartSandboxHostWithStandIns, RecordsTheVmPidBeforeTheMonitorAnswersAnyCall) {
  ::setenv("KELVO_FAKE_VM_MODE", "hang", 1);
  platform::async::CancellationToken caller;
  std::optional<std::optional<SandboxResult<sandbox_api::StartSandboxResponse>>> result;
  auto run = [&]() -> platform::Awaitable<void> { result.emplace(co_await platform::async::until_cancelled(caller, start_call())); };
  boost::asio::co_spawn(io_, run(), boost::asio::detached);
  // The clock moves only until the API socket is there: the first call then
  // waits for ever. Once the monitor runs, it moves no more until the socket is made.
  const auto socket = jail_root_ / "run/glowspindle.socket";
  run_until([&] { return fs::exists(socket); }, 100ms,
            [&] { let_the_monitor_reach([&] { return child_processes() == 0 || fs::exists(socket); }); });
  io_.restart();
  io_.run_for(300ms);

  ASSERT_FALSE(result);
  const auto text = state_file("vm.pid");
  ASSERT_TRUE(text);
  const auto record = state::parse_persisted_vm_pid(*text);
  ASSERT_TRUE(record) << *text;
  const auto own = state::persisted_vm_pid_of(record->pid);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ(record->inode_id, (*own)->inode_id);

  caller.cancel();
  run_until([&] { return result.has_value(); });
  drive(teardown(shim_, std::nullopt, std::nullopt));
  EXPECT_EQ(child_processes(), 0u);
}

TEST_F(StartSandboxHostWithStandIns, AMonitorThatExitsBeforeItsSocketLeavesNothingBehind) {
  ::setenv("KELVO_FAKE_VM_MODE", "exit-before-socket", 1);

  // The clock moves on only once the monitor has exited.
  const auto reply = drive(start_call(), 100ms, [] { let_the_monitor_reach([] { return child_processes() == 0; }); });

  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_ttrpc().to_string(),
            "ttrpc err: Other: VM start failed: API request failed: glowspindle exited: exit status: 3");
  EXPECT_EQ(child_processes(), 0u);
  EXPECT_TRUE(lines(platform::log::Level::Warn).empty()) << ::testing::PrintToString(texts(platform::log::Level::Warn));
  EXPECT_FALSE(fs::exists(base_ / "glowspindle" / std::string(kStartId.substr(0, 12))));
  EXPECT_FALSE(mounted_under(base_));
  EXPECT_FALSE(fs::exists(state_dir()));
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
