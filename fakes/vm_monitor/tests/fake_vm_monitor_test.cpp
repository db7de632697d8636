#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::fakes::vm_monitor {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

class FakeVmMonitorTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-vm-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  ~FakeVmMonitorTest() override { std::filesystem::remove_all(dir_); }

  // Runs the stand-in to its end and returns its exit status text.
  std::string run_to_exit(std::vector<std::string> args, Env env) {
    args.insert(args.begin(), KELVO_FAKE_VM_MONITOR_EXECUTABLE);
    platform::process::Command command(std::move(args));
    command.in = platform::process::Stdio::null();
    command.out = platform::process::Stdio::null();
    command.err = platform::process::Stdio::null();
    command.env = std::move(env);
    auto child = platform::process::spawn(io_.get_executor(), command);
    if (!child) throw std::runtime_error(child.error().to_string());
    const auto status = platform::testing::run(io_, child->wait());
    if (!status) throw std::runtime_error(status.error().to_string());
    return status->to_string();
  }

  boost::asio::io_context io_;
  std::filesystem::path dir_ = make_dir();
  std::string socket_ = (dir_ / "api.socket").native();
};

TEST_F(FakeVmMonitorTest, EndsWithoutASocketOnBadInputOrWhenScriptedTo) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string status;
  };
  const Case cases[] = {
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_MODE", "exit-before-socket"}}, "exit status: 3"},
      {{}, {}, "exit status: 2"},
      {{"--api-sock", socket_, "--", "x"}, {}, "exit status: 2"},
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_MODE", "sleepy"}}, "exit status: 2"},
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_REPLY_PATH", "/x"}}, "exit status: 2"},
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_REPLY_PATH", "/x"}, {"KELVO_FAKE_VM_REPLY_STATUS", "99"}},
       "exit status: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_to_exit(c.args, c.env), c.status) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

}  // namespace
}  // namespace kelvo::fakes::vm_monitor
