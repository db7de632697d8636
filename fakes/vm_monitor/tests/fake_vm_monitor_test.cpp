#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/run.hpp"
#include "shim/vm/glowspindle_api.hpp"

namespace kelvo::fakes::vm_monitor {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

class FakeVmMonitorTest : public ::testing::Test {
 protected:
  static std::filesystem::path make_dir() {
    // mkdtemp overwrites the trailing X characters in place, so the pattern must be a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fake-vm-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }
  ~FakeVmMonitorTest() override { std::filesystem::remove_all(dir_); }

  // Runs the stand-in to its end and returns its exit status text.
  std::string run_to_exit(std::vector<std::string> args, Env env) {
    // Cases list only the flags, so the executable's path is put in front of them here.
    args.insert(args.begin(), build_paths::kFakeVmMonitorExecutable);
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
  // Must stay above socket_, because members are initialised in declaration order and socket_ is
  // built from this path.
  std::filesystem::path dir_ = make_dir();
  std::string socket_ = (dir_ / "api.socket").native();
};

TEST_F(FakeVmMonitorTest, EndsWithoutASocketOnBadInputOrWhenScriptedTo) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string status;
  };
  // Only the first case is a scripted exit; the others end in usage() with status 2. The last
  // three fail over the reply variables in turn: no status at all, 99 just below the allowed
  // range, and a body with 204.
  const Case cases[] = {
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_MODE", "exit-before-socket"}}, "exit status: 3"},
      {{}, {}, "exit status: 2"},
      {{"--api-sock", socket_, "--", "x"}, {}, "exit status: 2"},
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_MODE", "sleepy"}}, "exit status: 2"},
      {{"--api-sock", socket_}, {{"KELVO_FAKE_VM_REPLY_PATH", "/x"}}, "exit status: 2"},
      {{"--api-sock", socket_},
       {{"KELVO_FAKE_VM_REPLY_PATH", "/x"}, {"KELVO_FAKE_VM_REPLY_STATUS", "99"}},
       "exit status: 2"},
      {{"--api-sock", socket_},
       {{"KELVO_FAKE_VM_REPLY_PATH", "/x"}, {"KELVO_FAKE_VM_REPLY_STATUS", "204"}, {"KELVO_FAKE_VM_REPLY_BODY", "b"}},
       "exit status: 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_to_exit(c.args, c.env), c.status) << ::testing::PrintToString(c.args);
    // The cases share one socket path, so a socket left by one would fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(socket_));
  }
}

TEST_F(FakeVmMonitorTest, ConfigurationCallsOpenTheMetricsFifoAndNeedTheirPaths) {
  const std::string fifo = (dir_ / "gs-metrics.fifo").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for both reading and writing gives the FIFO a reader before the monitor opens it, and
  // does not wait for a peer. It also keeps a write end open here, so the monitor closing its end
  // does not show as end of stream.
  const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Takes ownership of the descriptor and closes it at the end of the test.
  boost::asio::posix::stream_descriptor metrics(io_, reader);

  platform::process::Command command({build_paths::kFakeVmMonitorExecutable, "--api-sock", socket_});
  command.in = platform::process::Stdio::null();
  command.out = platform::process::Stdio::pipe();
  command.env["KELVO_FAKE_VM_METRICS"] = "{\"net_eth0\":[1,0]}\n";
  auto child = platform::process::spawn(io_.get_executor(), command);
  ASSERT_TRUE(child) << child.error().to_string();
  auto out = child->take_stdout();
  std::string ready;
  // The monitor prints its line once the socket is in place, so waiting for it lets the first
  // request connect without retries.
  platform::testing::run(io_, [&]() -> platform::Awaitable<void> {
    co_await boost::asio::async_read_until(*out, boost::asio::dynamic_buffer(ready), '\n', boost::asio::use_awaitable);
  }());

  // Folds success and failure into one string, so the expectations below can compare the full
  // error text.
  auto put = [&](std::string path, std::string body) {
    auto reply = platform::testing::run(io_, shim::vm::api_request(socket_, "PUT", std::move(path), std::move(body)));
    return reply ? std::string("ok") : reply.error().to_string();
  };
  EXPECT_EQ(put("/metrics", "{\"metrics_path\":\"" + fifo + "\"}"), "ok");
  std::string line;
  platform::testing::run(io_, [&]() -> platform::Awaitable<void> {
    co_await boost::asio::async_read_until(metrics, boost::asio::dynamic_buffer(line), '\n',
                                           boost::asio::use_awaitable);
  }());
  EXPECT_EQ(line, "{\"net_eth0\":[1,0]}\n");

  // The directory exists but the file does not, which shows that opening the metrics path does not
  // create it.
  EXPECT_EQ(put("/metrics", "{\"metrics_path\":\"" + (dir_ / "missing").native() + "\"}"),
            "API request failed: PUT /metrics: 400 Bad Request - {\"fault_message\":\"open metrics_path " +
                (dir_ / "missing").native() + ": No such file or directory\"}");
  // An empty object is valid JSON, so this reaches the check for the missing key.
  EXPECT_EQ(put("/vsock", "{}"),
            "API request failed: PUT /vsock: 400 Bad Request - {\"fault_message\":\"uds_path is required\"}");
}

}  // namespace
}  // namespace kelvo::fakes::vm_monitor
