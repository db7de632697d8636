#include "shim/entry/debug_commands.hpp"

#include <gtest/gtest.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shim/entry/tests/fake_agent.hpp"
#include "shim/entry/tests/memory_file.hpp"

namespace kelvo::shim::entry {
namespace {

namespace asio = boost::asio;
namespace ttrpc = platform::ttrpc;

class DebugReplTest : public ::testing::Test {
 protected:
  // A fresh agent answering as `script` says, and a client connected to it.
  std::pair<std::unique_ptr<testing::FakeAgent>, protocol::AgentClient> agent(std::string_view script) {
    const auto name = std::to_string(++agents_);
    const auto socket = dir_ / (name + ".sock");
    auto fake = std::make_unique<testing::FakeAgent>(io_, socket, dir_ / (name + ".jsonl"), script);
    auto connect = [&]() -> platform::Awaitable<ttrpc::TtrpcResult<ttrpc::Socket>> {
      const auto executor = co_await asio::this_coro::executor;
      co_return co_await ttrpc::connect_unix(executor, socket.native());
    };
    auto connected = platform::testing::run(io_, connect());
    if (!connected) throw std::runtime_error(connected.error().to_string());
    return {std::move(fake), protocol::AgentClient(ttrpc::Client(std::move(*connected)))};
  }

  asio::io_context io_;
  platform::testing::HostTree tree_;
  const std::filesystem::path& dir_ = tree_.paths().root();
  int agents_ = 0;
};

TEST_F(DebugReplTest, HandlesOneCommandLine) {
  struct Case {
    std::vector<std::string> words;
    std::string script;
    std::string out;
    std::string err;
    std::int32_t status;
    std::vector<std::string> calls;
  };
  constexpr std::string_view kListing = R"({"DebugExec": {"reply": {"exit_code": 0, "stdout": "bin\netc"}}})";
  constexpr std::int32_t kBefore = 5;
  const Case cases[] = {
      {{"ls"}, std::string(kListing), "bin\netc\n", "", 0, {"ls /"}},
      {{"ls", "/etc", "/tmp"}, std::string(kListing), "bin\netc\n", "", 0, {"ls /etc"}},
      {{"ls", "two words"}, std::string(kListing), "bin\netc\n", "", 0, {"ls two words"}},
      {{"cat"}, "{}", "", "Agent error: usage: cat <file>\n", 1, {}},
      {{"cat", "/a", "/b"}, "{}", "", "Agent error: cat: only one file argument is supported\n", 1, {}},
      {{"cat", "/etc/shadow"},
       R"({"DebugExec": {"reply": {"exit_code": 2, "stdout": "partial", "stderr": "cat: permission denied"}}})",
       "cat: permission denied\n",
       "",
       2,
       {"cat /etc/shadow"}},
      {{"ls", "/empty"}, R"({"DebugExec": {"reply": {"exit_code": 0, "stderr": "unused"}}})", "", "", 0, {"ls /empty"}},
      {{"ls"},
       R"({"DebugExec": {"error": {"code": "INTERNAL", "message": "exec failed"}}})",
       "",
       "Agent error: rpc status: code: INTERNAL message: \"exec failed\"\n",
       1,
       {"ls /"}},
      {{"rm", "-rf", "/"}, "{}", "", "Unknown command: rm. Type 'help' for available commands.\n", 1, {}},
      {{"HELP"}, "{}", "", "Unknown command: HELP. Type 'help' for available commands.\n", 1, {}},
      {{"help", "ls"},
       "{}",
       "",
       "Available commands:\n"
       "  ls         List directory contents\n"
       "  cat        Display file contents (size-limited)\n"
       "  help       Show this help\n"
       "  exit       End the debug session\n",
       kBefore,
       {}},
      {{}, "{}", "", "", kBefore, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto [fake, client] = agent(c.script);
    const testing::MemoryFile out("stdout");
    const testing::MemoryFile err("stderr");
    std::int32_t status = kBefore;
    EXPECT_FALSE(platform::testing::run(
        io_, debug_repl(debug_command_table(), c.words, status, client, Streams(-1, out.fd(), err.fd()))));
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fake->debug_execs(), c.calls);
  }
}

TEST_F(DebugReplTest, ExitEndsThePromptAndKeepsTheStatus) {
  auto [fake, client] = agent("{}");
  const std::vector<std::string> words{"exit"};
  std::int32_t status = 3;
  EXPECT_TRUE(
      platform::testing::run(io_, debug_repl(debug_command_table(), words, status, client, Streams(-1, -1, -1))));
  EXPECT_EQ(status, 3);
}

TEST_F(DebugReplTest, OutputThatCannotBeWrittenFailsTheCommand) {
  auto [fake, client] = agent(R"({"DebugExec": {"reply": {"exit_code": 0, "stdout": "bin"}}})");
  const testing::MemoryFile err("stderr");
  const std::vector<std::string> words{"ls"};
  std::int32_t status = 0;
  EXPECT_FALSE(
      platform::testing::run(io_, debug_repl(debug_command_table(), words, status, client, Streams(-1, -1, err.fd()))));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.text(), "debug: write to stdout: Bad file descriptor (os error 9)\n");
}

}  // namespace
}  // namespace kelvo::shim::entry
