/*
 * Tests the connection to a guest agent over the VM monitor's vsock socket: the handshake, the
 * retry loop with its deadline, and the two clients that come out of it. Some tests answer
 * handshakes from a scripted acceptor, others use no socket at all or the full relay and agent.
 * Time moves only when a test advances the clock, so the retry tests wait until the coroutine
 * sleeps, inspect its pending waits, and then step forward. The number and length of those waits
 * tell a pause between attempts from an attempt in flight.
 */
#include "shim/agent/vsock_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "fakes/vm_monitor/server.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/testing/run.hpp"
#include "shim/agent/tests/link_fixture.hpp"

namespace kelvo::shim::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Awaitable;
using platform::log::Level;
using platform::ttrpc::TtrpcResult;
using testing::Duration;
using testing::run_until;
using Socket = asio::local::stream_protocol::socket;

constexpr std::string_view kTarget = "kelvo_sandbox_shim::vsock";

class VsockLinkTest : public testing::LinkFixture {
 protected:
  // A VM monitor's vsock socket that reads each handshake and answers it
  // with `reply` (nullopt: never), then keeps the connection open or closes it.
  void serve_handshakes(std::optional<std::string> reply, bool close = false) {
    // A test may call this once per case on the same path. Removing the socket file frees the
    // name; an earlier acceptor stays open in its coroutine, but new connections by path no longer
    // reach it.
    std::filesystem::remove(vsock_);
    auto acceptor = fakes::vm_monitor::listen_at(io_.get_executor(), vsock_.native());
    if (!acceptor) throw std::runtime_error(acceptor.error().to_string());
    // The acceptor and the reply are passed as parameters so that they live in the coroutine
    // frame; captures would vanish with the lambda when this function returns.
    auto serve = [](VsockLinkTest& self, fakes::vm_monitor::Acceptor acceptor, std::optional<std::string> reply,
                    bool close) -> Awaitable<void> {
      for (;;) {
        Socket socket = co_await acceptor.async_accept(asio::use_awaitable);
        std::string request;
        co_await asio::async_read_until(socket, asio::dynamic_buffer(request), '\n', asio::use_awaitable);
        self.handshakes_.push_back(request);
        if (reply) co_await asio::async_write(socket, asio::buffer(*reply), asio::use_awaitable);
        // Without this move the socket is destroyed at the end of the iteration, which closes the
        // connection and gives the client an end of stream.
        if (!close) self.held_.push_back(std::move(socket));
      }
    };
    asio::co_spawn(io_, serve(*this, std::move(*acceptor), std::move(reply), close), asio::detached);
  }

  Awaitable<TtrpcResult<AgentClients>> connect() { return connect_agent(vsock_, kAgentPort, clock_); }

  std::vector<std::string> handshakes_;
  std::vector<Socket> held_;
};

TEST_F(VsockLinkTest, AcceptsOnlyReplyLinesThatBeginWithOkAndASpace) {
  const struct {
    std::string reply;
    bool close;
    std::string error;  // empty: accepted
  } cases[] = {
      {"OK 5\n", false, ""},
      {"OK 1073741824 and more\n", false, ""},
      {"OK \n", false, ""},
      {"OK\n", false, "ttrpc err: vsock connect failed: OK\n"},
      {"ok 5\n", false, "ttrpc err: vsock connect failed: ok 5\n"},
      {"NOPE\n", false, "ttrpc err: vsock connect failed: NOPE\n"},
      {"OK", true, "ttrpc err: vsock connect failed: OK"},
      {"", true, "ttrpc err: vsock connect failed: "},
      {"OK \xff\n", false, "ttrpc err: read response: stream did not contain valid UTF-8"},
      // A line longer than the reader's buffer is refused instead of read on and on.
      {"OK " + std::string(9000, 'x') + "\n", false, "ttrpc err: read response: reply line longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 20));
    handshakes_.clear();
    serve_handshakes(c.reply, c.close);
    auto connected = run(connect());
    if (c.error.empty()) {
      EXPECT_TRUE(connected) << connected.error().to_string();
    } else {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().to_string(), c.error);
    }
    // Exactly one request per case shows that connect_agent makes a single attempt, even when the
    // reply is refused.
    EXPECT_EQ(handshakes_, std::vector<std::string>{"CONNECT 1024\n"});
  }
}

TEST_F(VsockLinkTest, NamesTheStepThatFailed) {
  // Nothing has created the socket file, so the connect step fails with ENOENT, before any
  // handshake.
  auto missing = run(connect());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "ttrpc err: connect to vsock UDS: No such file or directory (os error 2)");
}

TEST_F(VsockLinkTest, RetriesEvery50To100MsAndWarnsAtMostEvery5s) {
  const auto start = clock_.now();
  const auto deadline = start + 10s;
  std::optional<TtrpcResult<AgentClients>> result;
  // The local time point `start` hides the fixture's method, hence `this->`.
  this->start(connect_with_retry(vsock_, kAgentPort, deadline, clock_), result);

  std::optional<platform::async::TimePoint> last_warning;
  std::size_t warnings = 0;
  std::size_t attempts = 0;
  while (!result) {
    // Two waits mean that an attempt has failed and the loop is pausing: one is the overall
    // deadline, the other the pause.
    run_until(io_, [&] { return result.has_value() || clock_.pending_waits().size() == 2; });
    if (result) break;
    ++attempts;
    // Waits come soonest first, so the pause is normally in front. Near the end it can outlast the
    // deadline; with 30ms left and a 70ms pause, the deadline is in front and the pause behind it.
    const Duration wait = clock_.pending_waits().front() == deadline - clock_.now() ? clock_.pending_waits().back()
                                                                                    : clock_.pending_waits().front();
    ASSERT_GE(wait, 50ms);
    ASSERT_LT(wait, 100ms);
    // Mirrors the expected throttling: a warning is due at the first failure and then at the first
    // failure at least 5s after the previous warning.
    if (!last_warning || clock_.now() - *last_warning >= 5s) {
      ++warnings;
      last_warning = clock_.now();
      if (warnings == 1) {
        EXPECT_EQ(logs_.lines().back().message,
                  "vsock: agent not ready, retrying in " + platform::duration_text(wait) +
                      ": ttrpc err: connect to vsock UDS: No such file or directory (os error 2)");
      }
    }
    ASSERT_EQ(count(Level::Warn, kTarget, "vsock: agent not ready"), warnings) << "attempt " << attempts;
    // Capped so that the last step lands exactly on the deadline, which is compared with the clock
    // below.
    clock_.advance(std::min(wait, deadline - clock_.now()));
  }
  // The first warning comes at 0s and the second at 5s or slightly later, so a third would be due
  // no sooner than the 10s deadline.
  EXPECT_EQ(warnings, 2u);
  // Each pause is shorter than 100ms, so filling 10s takes at least 100 of them.
  EXPECT_GE(attempts, 100u);
  EXPECT_EQ(clock_.now(), deadline);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string(), "ttrpc err: vsock connect: deadline exceeded while waiting for agent");
}

TEST_F(VsockLinkTest, AHungHandshakeIsBoundedByTheDeadlineOfAtMost300s) {
  // `outer` is the caller's deadline counted from now. With 1h the attempt still ends after 300s,
  // while 10s is below the cap and applies unchanged.
  const struct {
    std::optional<Duration> outer;
    Duration expected;
  } cases[] = {{std::nullopt, 300s}, {1h, 300s}, {10s, 10s}};
  serve_handshakes(std::nullopt);
  for (const auto& c : cases) {
    std::optional<TtrpcResult<AgentClients>> result;
    std::optional<platform::async::TimePoint> deadline;
    if (c.outer) deadline = clock_.now() + *c.outer;
    const auto attempts = handshakes_.size();
    start(connect_with_retry(vsock_, kAgentPort, deadline, clock_), result);
    // Once the handshake request has arrived, the client is waiting for a reply that never comes.
    run_until(io_, [&] { return handshakes_.size() == attempts + 1; });
    // A single wait shows that the deadline alone is running, with no retry pause beside it.
    EXPECT_EQ(clock_.pending_waits(), std::vector<Duration>{c.expected});
    // Stopping 1ns short and draining the io_context proves that the call does not give up early;
    // the final nanosecond then ends it.
    clock_.advance(c.expected - 1ns);
    platform::testing::drain(io_);
    EXPECT_FALSE(result.has_value());
    clock_.advance(1ns);
    run_until(io_, [&] { return result.has_value(); });
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().to_string(), "ttrpc err: vsock connect: deadline exceeded while waiting for agent");
    // The timed-out handshake is not tried again.
    EXPECT_EQ(handshakes_.size(), attempts + 1);
  }
}

TEST_F(VsockLinkTest, ConnectsOnceTheAgentListensAndBothClientsShareTheConnection) {
  std::optional<TtrpcResult<AgentClients>> result;
  start(connect_with_retry(vsock_, kAgentPort, std::nullopt, clock_), result);
  // Nothing listens yet: a few failed attempts.
  for (int i = 0; i < 3; ++i) {
    run_until(io_, [&] { return clock_.pending_waits().size() == 2; });
    // The front wait is the retry pause, as the deadline is minutes away; advancing by it triggers
    // the next attempt.
    clock_.advance(clock_.pending_waits().front());
  }
  start_relay();
  auto agent = start_agent(R"({"DebugExec": {"reply": {"stdout": "bin\n"}}})");
  // The relay and the agent may need some real time to come up, so further failed attempts are
  // tolerated here and their pauses skipped.
  for (;;) {
    run_until(io_, [&] { return result.has_value() || clock_.pending_waits().size() == 2; });
    if (result) break;
    clock_.advance(clock_.pending_waits().front());
  }
  ASSERT_TRUE(*result) << (*result).error().to_string();
  auto clients = std::move(**result);

  const protocol::Context context;
  qiz::sandboxruntime::DebugExecRequest exec;
  exec.set_command("ls");
  auto listed = run(clients.agent.debug_exec(context, exec));
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->stdout(), "bin\n");
  protocol::task::StateRequest state;
  state.set_id("c1");
  auto answered = run(clients.task.state(context, state));
  ASSERT_TRUE(answered) << answered.error().to_string();
  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  // The agent records a connection number with each request; the same number for both clients
  // means that they share one connection.
  EXPECT_EQ(lines[0]["connection"], 1);
  EXPECT_EQ(lines[1]["connection"], 1);

  // With the shared connection's peer gone, calls through either client must return an error
  // instead of hanging.
  agent.kill();
  auto after_exec = run(clients.agent.debug_exec(context, exec));
  auto after_state = run(clients.task.state(context, state));
  EXPECT_FALSE(after_exec);
  EXPECT_FALSE(after_state);
}

}  // namespace
}  // namespace kelvo::shim::agent
