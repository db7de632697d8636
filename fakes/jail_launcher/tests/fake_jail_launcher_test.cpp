#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/vm_monitor/record.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::fakes::jail_launcher {
namespace {

namespace asio = boost::asio;

class FakeJailLauncherTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-jail-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  // The shim finds both stand-ins through PATH, and so does this test.
  static void SetUpTestSuite() {
    const std::string path = std::string(build_paths::kFakesPath) + ":" + ::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
  }
  ~FakeJailLauncherTest() override { std::filesystem::remove_all(dir_); }

  platform::process::Command launcher(std::vector<std::string> args) {
    args.insert(args.begin(), "clavern");
    platform::process::Command command(std::move(args));
    command.in = platform::process::Stdio::null();
    command.out = platform::process::Stdio::pipe();
    command.err = platform::process::Stdio::null();
    command.env["KELVO_FAKE_VM_RECORD"] = record_.native();
    return command;
  }

  std::vector<std::string> launch_args() {
    return {"--id",         "0123456789ab", "--exec-file",
            monitor_path(), "--uid",        "1000",
            "--gid",        "1000",         "--chroot-base-dir",
            dir_.native(),  "--netns",      "/var/run/netns/test",
            "--",           "--api-sock",   "run/glowspindle.socket",
            "--enable-pci"};
  }

  static std::string monitor_path() { return build_paths::kFakeVmMonitorExecutable; }

  std::vector<nlohmann::json> records() { return fakes::vm_monitor::read_records(record_); }

  asio::io_context io_;
  std::filesystem::path dir_ = make_dir();
  std::filesystem::path record_ = dir_ / "record.jsonl";
  std::filesystem::path jail_root_ = dir_ / "glowspindle" / "0123456789ab" / "root";
};

TEST_F(FakeJailLauncherTest, RecordsItsArgvAndBecomesTheMonitorServingInTheJailRoot) {
  std::filesystem::create_directories(jail_root_ / "run");
  auto child = platform::testing::spawn_ready(io_, launcher(launch_args()));

  // Same process, now running the monitor.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe"), monitor_path());
  EXPECT_TRUE(std::filesystem::is_socket(jail_root_ / "run" / "glowspindle.socket"));
  const auto lines = records();
  ASSERT_EQ(lines.size(), 1u);
  auto argv = launch_args();
  argv.insert(argv.begin(), "clavern");
  EXPECT_EQ(lines[0], (nlohmann::json{{"event", "launch"}, {"argv", argv}}));
}

TEST_F(FakeJailLauncherTest, FailsWithoutExecWhenTheArgvIsWrongOrTheJailRootIsMissing) {
  auto bad_uid = launch_args();
  bad_uid[5] = "x";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {bad_uid, "exit status: 2"}, {launch_args(), "exit status: 1"},  // jail root not created
  };
  for (const auto& [args, status] : cases) {
    auto child = platform::process::spawn(io_.get_executor(), launcher(args));
    ASSERT_TRUE(child) << child.error().to_string();
    const auto ended = platform::testing::run(io_, child->wait());
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(ended->to_string(), status);
  }
  EXPECT_FALSE(std::filesystem::exists(jail_root_));
}

}  // namespace
}  // namespace kelvo::fakes::jail_launcher
