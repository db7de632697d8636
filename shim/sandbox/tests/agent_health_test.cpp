/*
 * Runs the agent health monitor as a task against a scripted agent behind a relay, with a clock
 * moved by hand. A test starts an agent, puts a state into the shared sandbox state, spawns the
 * monitor, then alternates two steps: run the io context until the monitor sleeps for a known
 * pause, and advance the clock by that pause. Outcomes are read from the log lines of one target,
 * from the requests the agent recorded and from the guest_dead_ token. The state must be set
 * before the monitor starts, and run_sandbox needs an agent that already answers.
 */
#include "shim/sandbox/agent_health.hpp"

#include <boost/asio/as_tuple.hpp>

#include "fakes/vm_monitor/server.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/socket.hpp"
#include "shim/agent/tests/link_fixture.hpp"
#include "shim/agent/vsock_link.hpp"

namespace kelvo::shim::sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Awaitable;
using platform::log::Level;
using agent::testing::Duration;
using agent::testing::run_until;

constexpr std::string_view kHealthTarget = "kelvo_sandbox_shim::agent_health";
// Stored in the Running state by run_sandbox, and expected back in the SetSandboxPolicy request
// after a reconnect.
constexpr std::string_view kPolicy = "package kelvo.policy";
// The monitor's own pauses; time limits of calls in flight are never these.
const std::vector<Duration> kPauses{2s, 5s};

// Keeps the state and the tokens that the test and the monitor task work on together.
class AgentHealthTest : public agent::testing::LinkFixture {
 protected:
  AgentHealthTest() { start_relay(); }
  ~AgentHealthTest() override {
    // Cancel first, then drain: the monitor gets to end while the members and the base fixture's
    // io context and clock still exist, as this body runs before they are destroyed.
    task_token_.cancel();
    platform::testing::drain(io_);
  }

  // A running sandbox whose clients are connected to the agent.
  void run_sandbox(std::set<std::string> container_ids) {
    auto connected = run(agent::connect_agent(vsock_, agent::kAgentPort, clock_));
    // Throws because an ASSERT in a helper would leave just the helper, and the test would go on
    // without a connection.
    if (!connected) throw std::runtime_error(connected.error().to_string());
    set_state(sandbox::Running{connected->task, connected->agent, std::move(container_ids), std::string(kPolicy)});
  }

  // Does not wait for the lock, so call it while no coroutine holds it: before start_monitor, or
  // between two runs of the io context.
  void set_state(sandbox::SandboxState state) { **state_->try_lock() = std::move(state); }

  void start_monitor() {
    // Two tokens with different roles: task_token_ stops the task from outside at teardown, while
    // guest_dead_ is the monitor's own signal, which it obeys when a test cancels it and cancels
    // itself when it gives up.
    monitor_ = platform::async::spawn(io_.get_executor(), task_token_, "agent health",
                                      monitor(vsock_, state_, guest_dead_, clock_));
  }

  // Also false before start_monitor.
  bool monitor_ended() const { return monitor_ && monitor_->finished(); }
  // The text can be a fragment from inside a message, such as ", retrying in 2s"; an empty text
  // matches every line of that level and target.
  bool logged(Level level, std::string_view text) const { return count(level, kHealthTarget, text) > 0; }

  // Advances by 2s and 5s pauses, so a test that needs a 10s or 15s call limit to expire has to
  // advance the clock itself.
  void drive_until(const std::function<bool()>& done) { agent::testing::drive_until(io_, clock_, kPauses, done); }

  // Lets the monitor probe once more and come back to its wait.
  void one_healthy_cycle() {
    // The sleep has to be in place before the clock moves; a timer armed after the advance would
    // count from the later time.
    run_until(io_, [&] { return clock_.sleeping_for(5s); });
    const std::size_t probes = records().size();
    clock_.advance(5s);
    // Waiting for a new record as well makes sure that this is the sleep after the probe, not the
    // one before it. It follows that this helper needs a running sandbox and an agent that records
    // the probe.
    run_until(io_, [&] { return records().size() > probes && clock_.sleeping_for(5s); });
  }

  // The running state's agent client, as a handler would take it.
  protocol::AgentClient current_agent_client() {
    // The state comes in as a parameter, so the coroutine frame holds its own reference to it.
    // std::get throws if the sandbox is not Running.
    auto take = [](sandbox::SharedSandboxState state) -> Awaitable<std::optional<protocol::AgentClient>> {
      auto access = co_await state->lock();
      co_return std::get<sandbox::Running>(*access).agent;
    };
    return *run(take(state_));
  }

  sandbox::SharedSandboxState state_ = std::make_shared<platform::async::Guarded<sandbox::SandboxState>>();
  // Cancelled by the monitor when it declares the agent unreachable.
  platform::async::CancellationToken guest_dead_;
  platform::async::CancellationToken task_token_;
  // Empty until start_monitor.
  std::optional<platform::async::TaskHandle> monitor_;
};

TEST_F(AgentHealthTest, ProbesTheFirstContainerEvery5s) {
  auto agent = start_agent();
  run_sandbox({"c1"});
  start_monitor();
  one_healthy_cycle();
  one_healthy_cycle();
  EXPECT_TRUE(logged(Level::Info, "agent_health: monitor started, checking every 5s"));
  const auto lines = records();
  // Two cycles give exactly two probes, so the monitor waits 5s before its first probe too.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["service"], "containerd.task.v2.Task");
    EXPECT_EQ(line["method"], "State");
    EXPECT_EQ(line["request"], nlohmann::json::parse(R"({"id":"c1","exec_id":""})"));
  }
  EXPECT_FALSE(guest_dead_.is_cancelled());
}

// With no container to ask for, the monitor sends a made-up id. The agent's NOT_FOUND is still an
// answer, which proves that the connection works.
TEST_F(AgentHealthTest, AnErrorStatusForTheNoContainerIdCountsAsHealthy) {
  auto agent = start_agent(R"({"State": {"error": {"code": "NOT_FOUND", "message": "no such container"}}})");
  run_sandbox({});
  start_monitor();
  one_healthy_cycle();
  EXPECT_EQ(records().back()["request"]["id"], "__health_check__");
  EXPECT_EQ(count(Level::Warn, kHealthTarget, ""), 0u);
}

TEST_F(AgentHealthTest, AProbeWithoutAnswerTimesOutAfter15s) {
  // One entry for each State call in turn: the first is answered, the second hangs, the third is
  // answered.
  auto agent = start_agent(R"({"State": [{}, {"do": "hang"}, {}]})");
  run_sandbox({"c1"});
  start_monitor();
  one_healthy_cycle();
  run_until(io_, [&] { return clock_.sleeping_for(5s); });
  clock_.advance(5s);
  // The second record shows that the request reached the agent before its limit starts to run out.
  // Counted from the start, the first probe is at 5s, the second at 10s, its limit ends at 25s and
  // the retry comes at 27s.
  run_until(io_, [&] { return clock_.sleeping_for(15s) && records().size() == 2; });
  clock_.advance(15s);
  run_until(io_, [&] { return clock_.sleeping_for(2s); });
  EXPECT_TRUE(logged(Level::Warn, "agent_health: health check timed out after 15s, retrying in 2s"));
  // The retry is answered: still healthy, no reconnect.
  clock_.advance(2s);
  run_until(io_, [&] { return clock_.sleeping_for(5s); });
  EXPECT_FALSE(logged(Level::Warn, "attempting reconnect"));
}

TEST_F(AgentHealthTest, ASandboxThatIsNotRunningIsHealthyAndACancelledTokenStopsTheMonitorQuietly) {
  set_state(sandbox::Created{});
  start_monitor();
  // one_healthy_cycle cannot be used here: it waits for a probe record, and a sandbox in the
  // Created state is not probed.
  for (int i = 0; i < 3; ++i) {
    run_until(io_, [&] { return clock_.sleeping_for(5s); });
    clock_.advance(5s);
  }
  run_until(io_, [&] { return clock_.sleeping_for(5s); });
  // Cancelled in the middle of a 5s sleep. The clock is not moved afterwards, so the monitor has
  // to wake up through the token.
  guest_dead_.cancel();
  run_until(io_, [&] { return monitor_ended(); });
  EXPECT_TRUE(logged(Level::Info, "agent_health: guest already dead, stopping"));
  EXPECT_EQ(count(Level::Warn, kHealthTarget, ""), 0u);
}

// One way a restarted agent can behave and what the monitor must make of it. An empty script
// leaves the agent at its default answers; gives_up means that the monitor ends and cancels
// guest_dead_.
struct RestartCase {
  const char* name;
  const char* script;                               // of the restarted agent
  std::vector<std::pair<Level, std::string>> logs;  // the last one ends the reconnect
  bool gives_up;
};

// Makes GoogleTest print the case's name in failure messages instead of its raw bytes.
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class AgentRestartTest : public AgentHealthTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(AgentRestartTest, KillingAndRestartingTheAgent) {
  const RestartCase& c = GetParam();
  auto first = start_agent();
  run_sandbox({"c1"});
  start_monitor();
  one_healthy_cycle();
  // Taken before the kill, so it stays bound to the first connection after the monitor has swapped
  // the clients in the state.
  auto old_agent = current_agent_client();

  first.kill();
  drive_until([&] { return logged(Level::Warn, "agent_health: reconnect failed: "); });
  // An exact count: two failures announce a 2s retry before the reconnect starts, and a failed
  // reconnect then waits 5s.
  EXPECT_EQ(count(Level::Warn, kHealthTarget, ", retrying in 2s"), 2u);
  EXPECT_TRUE(logged(Level::Warn, "agent_health: existing connection dead, attempting reconnect"));
  EXPECT_TRUE(logged(Level::Warn, "agent_health: reconnect failed: ttrpc err: vsock connect failed: , retrying in 5s"));

  // Drops the first agent's requests, so that lines[0] below is the first request the restarted
  // agent got.
  std::filesystem::remove(record_);
  auto second = start_agent(c.script);
  // The last expected line marks the end of the reconnect, so the lines before it must have been
  // logged by then.
  drive_until([&] { return logged(c.logs.back().first, c.logs.back().second); });
  for (const auto& [level, text] : c.logs) EXPECT_TRUE(logged(level, text)) << text;
  // The log line alone does not show that the monitor has finished its step. Wait for its end, or
  // for its next sleep, before looking at the token.
  run_until(io_, [&] { return c.gives_up ? monitor_ended() : clock_.sleeping_for(5s); });
  EXPECT_EQ(guest_dead_.is_cancelled(), c.gives_up);

  const auto lines = records();
  ASSERT_GE(lines.size(), 1u);
  // The policy goes out ahead of any probe on the new connection, with a limit of 30s given in
  // nanoseconds.
  EXPECT_EQ(lines[0]["method"], "SetSandboxPolicy");
  EXPECT_EQ(lines[0]["request"]["policy"], kPolicy);
  EXPECT_EQ(lines[0]["timeout_ns"], 30'000'000'000);
  // After giving up there is no working client in the state to compare with the old one.
  if (c.gives_up) return;

  // Handlers now reach the restarted agent through the swapped clients; the old ones stay dead.
  const protocol::Context context;
  auto swapped = run(current_agent_client().get_boot_timings(context, qiz::sandboxruntime::GetBootTimingsRequest()));
  EXPECT_TRUE(swapped) << swapped.error().to_string();
  auto old = run(old_agent.get_boot_timings(context, qiz::sandboxruntime::GetBootTimingsRequest()));
  EXPECT_FALSE(old);
  EXPECT_EQ(records().back()["method"], "GetBootTimings");
  EXPECT_EQ(records().back()["connection"], 1);
}

// FAILED_PRECONDITION on the policy call counts as a policy already in place, whereas code 3,
// INVALID_ARGUMENT, ends the monitor. In the last case the policy is accepted but the probe after
// it is dropped, which is also final. The lambda turns the case name into the test name, so names
// must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AgentRestartTest,
    ::testing::Values(
        RestartCase{"PolicyReapplied",
                    "",
                    {{Level::Info, "agent_health: policy re-applied on new connection"},
                     {Level::Info, "agent_health: reconnected and policy re-applied"}},
                    false},
        RestartCase{"PolicyAlreadyLoaded",
                    R"({"SetSandboxPolicy": {"error": {"code": "FAILED_PRECONDITION", "message": "present"}}})",
                    {{Level::Info, "agent_health: agent already has policy (loaded from disk)"},
                     {Level::Info, "agent_health: reconnected and policy re-applied"}},
                    false},
        RestartCase{"PolicyRejected",
                    R"({"SetSandboxPolicy": {"error": {"code": 3, "message": "bad policy"}}})",
                    {{Level::Error,
                      "agent_health: reconnection failed: re-apply pod policy: rpc status: code: "
                      "INVALID_ARGUMENT message: \"bad policy\""}},
                    true},
        RestartCase{"ProbeStillFailing",
                    R"({"State": {"do": "drop"}})",
                    {{Level::Info, "agent_health: policy re-applied on new connection"},
                     {Level::Error,
                      "agent_health: reconnected but task state probe still failing; declaring agent unreachable"}},
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentHealthTest, AnAgentThatNeverComesBackIsDeclaredDeadAfterSevenAttempts) {
  auto agent = start_agent();
  run_sandbox({"c1"});
  start_monitor();
  one_healthy_cycle();
  agent.kill();
  drive_until([&] { return monitor_ended(); });
  EXPECT_TRUE(guest_dead_.is_cancelled());
  // Six failed attempts are logged as warnings with a retry to follow; the seventh is the final
  // error below, which makes seven in all.
  EXPECT_EQ(count(Level::Warn, kHealthTarget, "agent_health: reconnect failed: "), 6u);
  EXPECT_TRUE(logged(Level::Error,
                     "agent_health: reconnection failed: agent did not come back: ttrpc err: vsock "
                     "connect failed: "));
}

TEST_F(AgentHealthTest, ASandboxStoppedDuringTheReconnectDropsTheNewConnection) {
  auto first = start_agent();
  run_sandbox({"c1"});
  start_monitor();
  one_healthy_cycle();
  first.kill();
  drive_until([&] { return logged(Level::Warn, "agent_health: reconnect failed: "); });
  // Set before the second agent starts, so that no attempt can succeed while the state is still
  // Running. The next one connects, finds no Running state to put its clients into, and the
  // monitor ends.
  set_state(sandbox::Stopped{});
  auto second = start_agent();
  drive_until([&] { return monitor_ended(); });
  EXPECT_TRUE(logged(Level::Error, "agent_health: reconnection failed: sandbox not in Running state"));
  EXPECT_TRUE(guest_dead_.is_cancelled());
}

TEST_F(AgentHealthTest, AVmMonitorThatNeverAnswersTheHandshakeDoesNotStallTheReconnect) {
  // The first connection goes straight to the agent; the vsock socket accepts and stays silent.
  auto agent = start_agent();
  // Connects to the agent's own socket, past the relay, because the relay's path is taken over
  // below.
  auto direct = run(platform::ttrpc::connect_unix(io_.get_executor(), agent_socket_.native()));
  ASSERT_TRUE(direct);
  platform::ttrpc::Client client(std::move(*direct), clock_);
  set_state(
      sandbox::Running{protocol::TaskClient(client), protocol::AgentClient(client), {"c1"}, std::string(kPolicy)});
  // A Unix socket cannot be bound to a path that exists, so the relay's entry has to go before the
  // silent listener takes its place.
  std::filesystem::remove(vsock_);
  auto silent = fakes::vm_monitor::listen_at(io_.get_executor(), vsock_.native());
  ASSERT_TRUE(silent);
  // Keeps accepted sockets open. If they were dropped, the peer would see a closed connection at
  // once instead of waiting for its time limit.
  std::vector<asio::local::stream_protocol::socket> held;
  auto hold = [](fakes::vm_monitor::Acceptor& acceptor,
                 std::vector<asio::local::stream_protocol::socket>& held) -> Awaitable<void> {
    for (;;) held.push_back(co_await acceptor.async_accept(asio::use_awaitable));
  };
  asio::co_spawn(io_, hold(*silent, held), asio::detached);

  start_monitor();
  one_healthy_cycle();
  agent.kill();
  // 10s is the handshake limit, not one of the pauses, so drive_until gets the monitor through its
  // retries and stops here.
  drive_until([&] { return clock_.sleeping_for(10s); });
  clock_.advance(10s);
  run_until(io_, [&] { return clock_.sleeping_for(5s); });
  EXPECT_TRUE(logged(Level::Warn,
                     "agent_health: reconnect failed: ttrpc err: vsock connect: timed out after 10s, "
                     "retrying in 5s"));
}

}  // namespace
}  // namespace kelvo::shim::sandbox
