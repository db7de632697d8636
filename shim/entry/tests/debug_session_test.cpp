#include "shim/entry/debug_session.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/vm_monitor/vsock_relay.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "shim/entry/tests/fake_agent.hpp"
#include "shim/entry/tests/memory_file.hpp"

namespace kelvo::shim::entry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kConnecting = "Connecting to guest VM (sandbox 0123456789ab)...\n";
constexpr std::string_view kConnected = "Connecting to guest VM (sandbox 0123456789ab)...\nConnected.\n";
constexpr std::string_view kBanner = "Debug toolkit v2. Type 'help' for available commands.\n";

TEST(DebugWordsTest, SplitsAtRunsOfUnicodeWhiteSpace) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(split_debug_words(""), Words{});
  EXPECT_EQ(split_debug_words(" \t\r\n "), Words{});
  EXPECT_EQ(split_debug_words("  ls   /var  "), (Words{"ls", "/var"}));
  EXPECT_EQ(split_debug_words("cat\t/a\xc2\xa0/b\xe3\x80\x80x"), (Words{"cat", "/a", "/b", "x"}));
  EXPECT_EQ(split_debug_words("ls /caf\xc3\xa9"), (Words{"ls", "/caf\xc3\xa9"}));
}

TEST(DebugExitStatusTest, NeverTurnsAFailureIntoSuccess) {
  const std::pair<std::int32_t, int> cases[] = {{0, 0},   {1, 1},   {2, 2},   {255, 255},
                                                {256, 1}, {512, 1}, {-1, -1}, {257, 257}};
  for (const auto& [code, status] : cases) EXPECT_EQ(debug_exit_status(code), status) << code;
}

class DebugCommandTest : public ::testing::Test {
 protected:
  DebugCommandTest() {
    std::filesystem::create_directories(dir_ / "host/etc/containerd");
    std::filesystem::create_directories(jail_root_);
    EXPECT_TRUE(platform::fs::write_file(dir_ / "host/etc/containerd/kelvo-sandbox.toml",
                                         "data_base_dir = \"" + (dir_ / "data").native() + "\"\n"));
  }

  // The sandbox's VM: its vsock socket relayed to a guest agent answering as `script` says.
  void start_vm(std::string_view script) {
    const auto agent_socket = dir_ / "agent.sock";
    agent_ = std::make_unique<testing::FakeAgent>(io_, agent_socket, dir_ / "agent.jsonl", script);
    ::setenv("KELVO_FAKE_GUEST_AGENT", agent_socket.c_str(), 1);
    fakes::vm_monitor::start_vsock_relay(io_.get_executor(), (jail_root_ / "vm.vsock").native());
  }

  int debug(std::vector<std::string> args, std::string_view input = {}) {
    const testing::MemoryFile in("stdin", input);
    const DebugSettings settings(shared_types::HostPaths(dir_ / "host"), Streams(in.fd(), out_.fd(), err_.fd()));
    return platform::testing::run(io_, debug_command(args, settings));
  }

  asio::io_context io_;
  platform::testing::HostTree tree_;
  const std::filesystem::path& dir_ = tree_.paths().root();
  std::filesystem::path jail_root_ = dir_ / "data/glowspindle/0123456789ab/root";
  std::unique_ptr<testing::FakeAgent> agent_;
  testing::MemoryFile out_{"stdout"};
  testing::MemoryFile err_{"stderr"};
};

TEST_F(DebugCommandTest, RejectsBadArgumentsBeforeLookingForTheSandbox) {
  const std::string usage = "Usage: containerd-shim-kelvo-sandbox-v2 debug <sandbox-id> [command...]\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, usage},
      {{"\xff\xfe"
        "0123456789abcdef"},
       usage},
      {{"0123456789ab/../../x", "ls"},
       "debug: sandbox id contains invalid character '/' at offset 12: \"0123456789ab/../../x\"\n"},
      {{"0123456789a"}, "debug: sandbox id must be at least 12 bytes (got 11)\n"},
      {{"fedcba9876543210", "ls"},
       "debug: vsock socket not found at " + (dir_ / "data/glowspindle/fedcba987654/root/vm.vsock").native() +
           " - is the sandbox running?\n"},
  };
  for (const auto& [args, expected] : cases) {
    const testing::MemoryFile out("stdout");
    const testing::MemoryFile err("stderr");
    const DebugSettings settings(shared_types::HostPaths(dir_ / "host"), Streams(-1, out.fd(), err.fd()));
    EXPECT_EQ(platform::testing::run(io_, debug_command(args, settings)), 1);
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(DebugCommandTest, GivesUpWhenTheAgentNeverAnswers) {
  // The VM's socket is there, but nobody listens on it: every attempt is refused.
  platform::fs::UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (jail_root_ / "vm.vsock").c_str());
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

  platform::async::ManualClock clock;
  const DebugSettings settings(shared_types::HostPaths(dir_ / "host"), Streams(-1, out_.fd(), err_.fd()), clock);
  const std::vector<std::string> args{std::string(kId), "ls"};
  auto exit = asio::co_spawn(io_, debug_command(args, settings), asio::use_future);
  const auto start = clock.now();
  while (exit.wait_for(0s) != std::future_status::ready && clock.now() - start <= 301s) {
    platform::testing::drain(io_);
    clock.advance(1s);
  }
  platform::testing::drain(io_);
  ASSERT_EQ(exit.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(exit.get(), 1);
  EXPECT_GE(clock.now() - start, 300s);
  EXPECT_THAT(err_.text(), ::testing::StartsWith(std::string(kConnecting) + "debug: vsock connect: "));
  EXPECT_EQ(out_.text(), "");
}

TEST_F(DebugCommandTest, RunsOneCommandAndExitsWithItsCode) {
  start_vm(R"({"DebugExec": [{"reply": {"exit_code": 0, "stdout": "bin\netc\nproc"}},
                             {"reply": {"exit_code": 3, "stderr": "ls: /nope: No such file or directory"}}]})");
  EXPECT_EQ(debug({std::string(kId), "ls", "/"}), 0);
  EXPECT_EQ(out_.text(), "bin\netc\nproc\n");
  EXPECT_EQ(err_.text(), kConnected);

  EXPECT_EQ(debug({std::string(kId), "ls", "/nope"}), 3);
  EXPECT_EQ(out_.text(), "bin\netc\nproc\nls: /nope: No such file or directory\n");
  EXPECT_EQ(agent_->debug_execs(), (std::vector<std::string>{"ls /", "ls /nope"}));
}

TEST_F(DebugCommandTest, CatWithoutAFileIsAUsageError) {
  start_vm("{}");
  EXPECT_EQ(debug({std::string(kId), "cat"}), 1);
  EXPECT_EQ(err_.text(), std::string(kConnected) + "Agent error: usage: cat <file>\n");
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(agent_->debug_execs(), std::vector<std::string>{});
}

TEST_F(DebugCommandTest, PromptRunsLinesUntilEndOfInput) {
  start_vm(R"({"DebugExec": {"reply": {"exit_code": 0, "stdout": "log"}}})");
  EXPECT_EQ(debug({std::string(kId)}, "\n   \n  ls   /var  \nbogus\ncat"), 0);
  EXPECT_EQ(out_.text(), "log\n");
  EXPECT_EQ(err_.text(), std::string(kConnected) + std::string(kBanner) + "debug> debug> debug> debug> " +
                             "Unknown command: bogus. Type 'help' for available commands.\ndebug> " +
                             "Agent error: usage: cat <file>\ndebug> ");
  EXPECT_EQ(agent_->debug_execs(), std::vector<std::string>{"ls /var"});
}

TEST_F(DebugCommandTest, PromptEndsAtExit) {
  start_vm("{}");
  EXPECT_EQ(debug({std::string(kId)}, "exit\nls\n"), 0);
  EXPECT_EQ(err_.text(), std::string(kConnected) + std::string(kBanner) + "debug> ");
  EXPECT_EQ(agent_->debug_execs(), std::vector<std::string>{});
}

TEST_F(DebugCommandTest, PromptStopsAtInputThatIsNotUtf8) {
  start_vm("{}");
  EXPECT_EQ(debug({std::string(kId)}, "ls \xff\nls\n"), 1);
  EXPECT_EQ(err_.text(),
            std::string(kConnected) + std::string(kBanner) + "debug> debug: stream did not contain valid UTF-8\n");
  EXPECT_EQ(agent_->debug_execs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo::shim::entry
