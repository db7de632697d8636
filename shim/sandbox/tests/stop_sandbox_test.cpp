#include "shim/sandbox/stop_sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "platform/process/child.hpp"
#include "protocol/timestamp.hpp"
#include "shim/sandbox/sandbox_status.hpp"
#include "shim/sandbox/shutdown_sandbox.hpp"
#include "shim/sandbox/start_sandbox.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"
#include "shim/sandbox/wait_sandbox.hpp"
#include "shim/state/state_file.hpp"
#include "shim/vm/stop/vm_watcher.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;
namespace sandbox_api = protocol::sandbox_api;
using namespace std::chrono_literals;
using WaitReply = SandboxResult<sandbox_api::WaitSandboxResponse>;

class StopSandboxTest : public StartFixture {
 protected:
  // A running sandbox as a completed start leaves it, its agent the stand-in.
  void run_sandbox() {
    auto clients = connect_agent();
    Running running{.task = clients.task, .agent = clients.agent};
    running.started_at.set_seconds(1700000000);
    running.network = std::make_shared<HostNetwork>(host_network());
    set_state(std::move(running));
    // The file makes the state directory exist, so that its absence after a stop shows a removal
    // and not a directory that was never there.
    EXPECT_TRUE(state::write_state_file(tree_.paths(), kStartId, "metadata", "netns=x\ntap=y"));
  }

  // Drives one StopSandbox to its reply in clock steps of 100 ms and calls `between` along the
  // way, which lets a test look at the shim, or act on it, in the middle of a stop.
  SandboxResult<sandbox_api::StopSandboxResponse> stop(const std::function<void()>& between = {}) {
    sandbox_api::StopSandboxRequest request;
    request.set_sandbox_id(kId);
    request.set_timeout_secs(1);  // not read
    return drive(stop_sandbox(shim_, request), 100ms, between);
  }

  // A WaitSandbox started now, its reply stored once it comes.
  std::shared_ptr<std::optional<WaitReply>> start_wait(std::chrono::nanoseconds timeout = {}) {
    auto reply = std::make_shared<std::optional<WaitReply>>();
    auto wait = [shim = shim_, reply, timeout]() -> platform::Awaitable<void> {
      // The context is a local of the coroutine because wait_sandbox takes it by reference and may
      // still be suspended long after start_wait has returned.
      platform::ttrpc::RequestContext context;
      context.timeout = timeout;
      sandbox_api::WaitSandboxRequest request;
      request.set_sandbox_id(kId);
      reply->emplace(co_await wait_sandbox(*shim, context, request));
    };
    // The closure is moved into co_spawn, which keeps it alive until the coroutine ends; the
    // captured shim, reply and timeout live in that closure.
    boost::asio::co_spawn(io_, std::move(wait), boost::asio::detached);
    // An io context that ran out of work stays stopped until it is restarted, and poll would then
    // do nothing. The poll takes the wait to its first suspension, so a wait that need not block
    // has its reply stored before start_wait returns.
    io_.restart();
    io_.poll();
    return reply;
  }

  std::size_t shutdown_calls() const {
    std::size_t n = 0;
    for (auto& call : agent_calls()) n += call["method"] == "Shutdown";
    return n;
  }

  // One teardown of the whole running sandbox: agent, VM, network, state directory.
  void expect_full_teardown() {
    EXPECT_EQ(shutdown_calls(), 1u);
    EXPECT_EQ(backend_->stops, 1u);
    EXPECT_EQ(network_->take_events(),
              (std::vector<std::string>{fmt::format("cleanup tap-01234567 {}", kNetns), "release veth0"}));
    EXPECT_FALSE(fs::exists(state_dir()));
    // The state lock must be free here, since the result of try_lock is dereferenced unchecked.
    EXPECT_TRUE(std::holds_alternative<Stopped>(**shim_->state->try_lock()));
  }

  // Renders an error in the form a ttrpc client gets, both for exact comparison and as the message
  // of a failed assertion.
  static std::string status_of(const auto& reply) { return reply ? "ok" : reply.error().to_ttrpc().to_string(); }

  // Gives the running record a port forwarding whose rule lives behind a
  // FIFO standing for the pod's namespace: entering it waits until the FIFO
  // is opened for writing, which only the io thread does (`open_gate`).
  void hold_port_forward() {
    fifo_ = dir_ / "netns-fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    platform::async::CancellationToken abort;
    // The accept loop ends at once, so only the removal of the redirect rule can keep the release
    // waiting.
    auto idle = []() -> platform::Awaitable<void> { co_return; };
    std::vector<portforward::PortForward::Listener> listeners;
    listeners.push_back({abort, platform::async::spawn(io_.get_executor(), abort, "accept loop", idle),
                         portforward::IptablesRedirect(fifo_.native(), 40000, false)});
    // Needs run_sandbox first: std::get throws if the state holds anything but Running.
    std::get<Running>(**shim_->state->try_lock()).port_forward =
        std::make_shared<portforward::PortForward>(std::move(listeners));
  }

  // Between steps of the io thread: lets a release waiting at the FIFO go on.
  void open_gate() {
    // With O_NONBLOCK, opening a FIFO for writing alone fails with ENXIO until a reader is there,
    // so the call cannot block the io thread and also tells whether a release is waiting. Once it
    // succeeds, the reader's own open completes too, and the descriptor can be closed at once.
    const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) return;  // nobody waits yet
    ::close(writer);
    gate_opened_by_io_thread_ = true;
  }

  // `end` run while a watchdog stands by to open the gate itself after ten
  // seconds, should the io thread be held up; then the release must have
  // gone through its own gate and been logged.
  void expect_port_forward_released(const std::function<void()>& end) {
    std::promise<void> ended;
    // The watchdog needs a thread of its own: if the release blocked the io thread, nothing
    // scheduled there could run, and the test would hang instead of failing.
    auto watchdog = std::async(std::launch::async, [this, done = ended.get_future()] {
      if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
      // Tries again every 5 ms until `end` returns, since an attempt made while no reader is
      // waiting lets nobody through.
      while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
    });
    end();
    // Must come before the get: past its ten seconds the watchdog leaves its loop only when this
    // promise is fulfilled.
    ended.set_value();
    watchdog.get();
    // The watchdog does not set this flag, so a release that only the watchdog let through fails
    // here.
    EXPECT_TRUE(gate_opened_by_io_thread_);
    // A FIFO is no network namespace, so entering it is refused with EINVAL. The warning therefore
    // proves that the release ran past the gate.
    EXPECT_EQ(count("portforward: failed to clean up tcp iptables rule: EINVAL: Invalid argument"), 1u);
    EXPECT_EQ(count("dropped without release"), 0u);
  }

  // Empty until hold_port_forward has made the FIFO; open_gate and the watchdog rely on it.
  std::filesystem::path fifo_;
  bool gate_opened_by_io_thread_ = false;
};

using StopSandbox = StopSandboxTest;
using WaitSandbox = StopSandboxTest;
using ShutdownSandboxExit = StopSandboxTest;

TEST_F(StopSandbox, TearsARunningSandboxDownOnceAndEndsTheShimThirtySecondsLater) {
  // The hanging Shutdown stretches the stop over many clock steps, which gives `watch` time to
  // catch a wait that answers before the VM is stopped.
  auto agent = start_agent(R"({"Shutdown": {"do": "hang"}})");
  run_sandbox();
  auto earlier_wait = start_wait();
  bool wait_before_teardown = false;
  // The grace task starts between the last moment the sandbox was seen running and the reply.
  auto last_seen_running = clock_.now();
  auto last_seen_running_wall = clock_.system_now();
  auto watch = [&] {
    wait_before_teardown |= earlier_wait->has_value() && backend_->stops == 0;
    if (!shim_->signals.sandbox_stopped.is_cancelled()) {
      last_seen_running = clock_.now();
      last_seen_running_wall = clock_.system_now();
    }
  };

  const auto reply = stop(watch);
  const auto replied_at = clock_.now();

  ASSERT_TRUE(reply) << status_of(reply);
  EXPECT_TRUE(logs_.contains("StopSandbox: id=" + kId));
  expect_full_teardown();
  EXPECT_TRUE(shim_->signals.sandbox_stopped.is_cancelled());
  // The stop's reply may arrive before the waiting coroutine has been resumed, so the io context
  // runs on a little, with the clock held still.
  run_until([&] { return earlier_wait->has_value(); }, 0s);
  EXPECT_FALSE(wait_before_teardown);
  ASSERT_TRUE(**earlier_wait) << status_of(**earlier_wait);
  EXPECT_EQ((**earlier_wait)->exit_status(), 0u);
  // The end is the moment of the stop, and a later wait reports the same.
  ASSERT_TRUE((**earlier_wait)->has_exited_at());
  // One integer makes the times comparable: 1,700,000,000 s becomes 1.7e18 ns, well inside the
  // 9.2e18 that a signed 64-bit value holds.
  auto nanos = [](const google::protobuf::Timestamp& at) { return at.seconds() * 1'000'000'000LL + at.nanos(); };
  const auto exited = nanos((**earlier_wait)->exited_at());
  // Strictly later, because the signal was still unset at the last moment seen; the upper bound
  // below allows equality.
  EXPECT_GT(exited, nanos(protocol::timestamp_of(last_seen_running_wall)));
  EXPECT_LE(exited, nanos(protocol::timestamp_of(clock_.system_now())));
  // Moves the clock so that a later wait answering with the current time, not the recorded one,
  // would differ by a second.
  clock_.advance(1s);
  auto later_wait = start_wait();
  ASSERT_TRUE(later_wait->has_value() && **later_wait);
  EXPECT_EQ((**later_wait)->exited_at().SerializeAsString(), (**earlier_wait)->exited_at().SerializeAsString());

  // The grace period, on the manual clock: not over just before it ends, over at its end.
  clock_.advance(last_seen_running + kStopGracePeriod - 1ms - clock_.now());
  // run_for counts real time: 50 ms in which a timer that expired too early would get to run.
  io_.restart();
  io_.run_for(50ms);
  EXPECT_FALSE(shim_->signals.shutdown.is_cancelled());
  // The start of the grace period is known only to lie between two moments. With a period of 30 s,
  // last seen running at 29.9 s and replied at 30.0 s, the signal must be clear at 59.899 s and
  // set by 60.0 s. Subtracting now() takes off whatever the clock has moved since.
  clock_.advance(replied_at + kStopGracePeriod - clock_.now());
  run_until([&] { return shim_->signals.shutdown.is_cancelled(); }, 0s);
  EXPECT_EQ(count("StopSandbox: grace period expired, signalling exit"), 1u);
  // Still one: the end of the grace period signals the exit but does not stop the VM again.
  EXPECT_EQ(backend_->stops, 1u);
}

TEST_F(StopSandbox, ReleasesThePortForwardingWithoutHoldingUpTheIoThread) {
  auto agent = start_agent();
  run_sandbox();
  hold_port_forward();
  // The gate is opened from the step callback, which gets its turn only if the release waits
  // somewhere other than the io thread.
  expect_port_forward_released([&] { ASSERT_TRUE(stop([&] { open_gate(); })); });
}

// containerd restarted after the first stop stops once more and then calls
// ShutdownSandbox, which the shim must still be there to answer.
TEST_F(StopSandbox, ASecondStopSucceedsAndLeavesTheEndToTheGracePeriod) {
  auto agent = start_agent();
  run_sandbox();
  ASSERT_TRUE(stop());
  const auto first_replied_at = clock_.now();

  const auto again = stop();

  ASSERT_TRUE(again) << status_of(again);
  // The second stop must not bring the exit forward; the shutdown signal stays with the timer that
  // the first stop set going.
  EXPECT_FALSE(shim_->signals.shutdown.is_cancelled());
  EXPECT_EQ(count("StopSandbox: already stopped"), 1u);
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_EQ(shutdown_calls(), 1u);
  // Reckoned from the first reply, so whatever clock time the second stop used up is already taken
  // off.
  clock_.advance(first_replied_at + kStopGracePeriod - clock_.now());
  run_until([&] { return shim_->signals.shutdown.is_cancelled(); }, 0s);
  EXPECT_EQ(count("StopSandbox: grace period expired, signalling exit"), 1u);
}

TEST_F(StopSandbox, ASandboxNeverStartedIsNotRunningAndKeepsItsSignals) {
  // Neither state has anything to tear down: NotCreated holds no sandbox, and this Created one has
  // no failed start behind it.
  for (const SandboxState& state : {SandboxState(NotCreated{}), SandboxState(Created{created_sandbox()})}) {
    set_state(state);
    const auto reply = stop();
    EXPECT_EQ(status_of(reply), "ttrpc err: Other: sandbox not running");
    EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
    EXPECT_FALSE(shim_->signals.shutdown.is_cancelled());
    EXPECT_EQ(backend_->stops, 0u);
    // Compares which alternative the state holds, not its contents.
    EXPECT_EQ(state.index(), (**shim_->state->try_lock()).index());
  }
  sandbox_api::StopSandboxRequest other;
  other.set_sandbox_id("other");
  EXPECT_EQ(drive(stop_sandbox(shim_, other)).error().kind(), SandboxError::Kind::InvalidArgument);
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
}

TEST_F(StopSandbox, TearsDownWhatAFailedStartLeft) {
  auto agent = start_agent(std::string(kPolicyRefused));
  create();
  platform::ttrpc::RequestContext context;
  sandbox_api::StartSandboxRequest start;
  start.set_sandbox_id(kId);
  ASSERT_FALSE(drive(start_sandbox(shim_, context, start)));
  ASSERT_TRUE(created().failed_start);
  // Drops the events of the start itself, so that the list checked below is the work of the stop
  // alone.
  network_->take_events();

  const auto reply = stop();

  ASSERT_TRUE(reply) << status_of(reply);
  EXPECT_EQ(shutdown_calls(), 1u);
  EXPECT_EQ(backend_->stops, 1u);
  // Only the tap cleanup appears; the release of veth0 that follows it when a running sandbox is
  // stopped does not come here.
  EXPECT_EQ(network_->take_events(), std::vector<std::string>{fmt::format("cleanup tap-01234567 {}", kNetns)});
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_TRUE(shim_->signals.sandbox_stopped.is_cancelled());
  EXPECT_TRUE(std::holds_alternative<Stopped>(**shim_->state->try_lock()));
  // It never ran: there is no start time to report.
  sandbox_api::SandboxStatusRequest status;
  status.set_sandbox_id(kId);
  const auto reported = drive(sandbox_status(*shim_, status));
  ASSERT_TRUE(reported) << status_of(reported);
  EXPECT_FALSE(reported->has_created_at());
  run_until([&] { return shim_->signals.shutdown.is_cancelled(); }, 1s);
  EXPECT_EQ(count("StopSandbox: grace period expired, signalling exit"), 1u);
}

TEST_F(StopSandbox, TheCriProxyFindsTheShimThroughTheGracePeriod) {
  auto agent = start_agent();
  run_sandbox();
  const std::string address = "unix:///run/containerd/s/0123abcd";
  // This file makes the difference to the other tests: with an address present the stop keeps the
  // directory and removes the metadata, without one the whole directory goes.
  ASSERT_TRUE(state::write_state_file(tree_.paths(), kStartId, "address", address));

  ASSERT_TRUE(stop());

  EXPECT_EQ(state_file("address"), address);
  EXPECT_FALSE(state_file("metadata"));
  // The shim's end takes it along.
  drive(teardown_at_exit(shim_));
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(StopSandbox, ACallerThatTimesOutDuringTheAgentShutdownStillGetsTheSandboxStopped) {
  auto agent = start_agent(R"({"Shutdown": {"do": "hang"}})");
  run_sandbox();
  platform::async::CancellationToken caller;
  const auto began = clock_.now();
  auto give_up = [&] {
    if (clock_.now() - began >= 1s) caller.cancel();
  };
  sandbox_api::StopSandboxRequest request;
  request.set_sandbox_id(kId);

  // Cancelling gives up the wait for the reply after one second, while the agent's Shutdown still
  // hangs. The teardown has to outlive the coroutine that asked for it.
  const auto answered = drive(platform::async::until_cancelled(caller, stop_sandbox(shim_, request)), 10ms, give_up);

  EXPECT_FALSE(answered);
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
  // About 29 of the agent's 30 seconds remain, some 290 steps of 100 ms.
  run_until([&] { return shim_->signals.sandbox_stopped.is_cancelled(); }, 100ms);
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_EQ(count("teardown: agent shutdown timed out after 30s, proceeding to SIGKILL"), 1u);
  // The grace period must follow even though no caller was left to receive the reply.
  run_until([&] { return shim_->signals.shutdown.is_cancelled(); }, 1s);
}

TEST_F(WaitSandbox, ACallerDeadlineOnARunningSandboxFails) {
  auto agent = start_agent();
  run_sandbox();
  const auto began = clock_.now();
  auto reply = start_wait(1s);

  run_until([&] { return reply->has_value(); }, 100ms);

  EXPECT_EQ(status_of(**reply), "ttrpc err: Other: WaitSandbox: caller deadline exceeded");
  EXPECT_GE(clock_.now() - began, 1s);
  EXPECT_LT(clock_.now() - began, 2s);
  EXPECT_TRUE(logs_.contains("WaitSandbox: id=" + kId));

  // Once stopped, a wait with a deadline answers at once.
  shim_->signals.sandbox_stopped.cancel();
  // Only the signal was set and the record still says Running, which shows that a wait goes by the
  // signals. They are checked before the deadline, so the poll in start_wait is enough to get the
  // reply.
  auto after = start_wait(1s);
  EXPECT_TRUE(after->has_value() && **after);
}

TEST_F(WaitSandbox, AVmMonitorThatDiesOutsideAStopEndsTheWaitWithItsTime) {
  auto agent = start_agent();
  run_sandbox();
  // A real process stands for the VM monitor, because the watcher follows a pid and sets
  // guest_dead when that process ends.
  auto monitor = platform::process::spawn(io_.get_executor(), platform::process::Command({"sleep", "600"}));
  ASSERT_TRUE(monitor);
  vm::stop::spawn(io_.get_executor(), static_cast<std::uint32_t>(monitor->pid()), shim_->signals.guest_dead);
  auto reply = start_wait();
  clock_.advance(5s);
  // Read before the kill; the zero step below keeps the clock still, so the recorded time of death
  // must match it exactly.
  const auto died = protocol::timestamp_of(clock_.system_now());

  ASSERT_TRUE(monitor->kill(SIGKILL));
  run_until([&] { return reply->has_value(); }, 0s);

  ASSERT_TRUE(**reply) << status_of(**reply);
  EXPECT_EQ((**reply)->exit_status(), kGuestDeadExitStatus);
  EXPECT_EQ((**reply)->exited_at().SerializeAsString(), died.SerializeAsString());
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
  // A later wait reports the same end.
  clock_.advance(10s);
  auto later = start_wait();
  ASSERT_TRUE(later->has_value() && **later);
  EXPECT_EQ((**later)->exited_at().SerializeAsString(), died.SerializeAsString());
  // Collects the killed child, which would otherwise stay behind as a zombie.
  drive(monitor->wait());
}

TEST_F(WaitSandbox, AGuestThatDiesDuringAStopStillEndsTheWaitWithZero) {
  auto agent = start_agent(R"({"Shutdown": {"do": "hang"}})");
  run_sandbox();
  auto reply = start_wait();
  // The guest goes once the stop has taken the sandbox.
  auto kill_guest = [&] {
    auto state = shim_->state->try_lock();
    // The stop may hold the lock at this step, in which case the next step tries again. The record
    // turns to Stopped before the teardown is over, so the death falls inside the stop and must
    // not yield kGuestDeadExitStatus.
    if (state && std::holds_alternative<Stopped>(**state)) shim_->signals.guest_dead.cancel();
  };

  ASSERT_TRUE(stop(kill_guest));

  run_until([&] { return reply->has_value(); });
  ASSERT_TRUE(**reply) << status_of(**reply);
  EXPECT_EQ((**reply)->exit_status(), 0u);
  EXPECT_TRUE((**reply)->has_exited_at());
}

TEST_F(ShutdownSandboxExit, TheShimsEndTearsARunningSandboxDown) {
  auto agent = start_agent();
  run_sandbox();

  drive(teardown_at_exit(shim_));

  expect_full_teardown();
  // The exit path tears everything down but does not announce a stop; that signal belongs to
  // StopSandbox.
  EXPECT_FALSE(shim_->signals.sandbox_stopped.is_cancelled());
}

TEST_F(ShutdownSandboxExit, ReleasesThePortForwardingWithoutHoldingUpTheIoThread) {
  auto agent = start_agent();
  run_sandbox();
  hold_port_forward();
  // The shim is a by-value parameter, so the coroutine frame owns a reference to it for as long as
  // it runs.
  auto at_exit = [](std::shared_ptr<KelvoSandboxShim> shim) -> platform::Awaitable<bool> {
    co_await teardown_at_exit(std::move(shim));
    co_return true;
  };
  expect_port_forward_released([&] { drive(at_exit(shim_), 10ms, [&] { open_gate(); }); });
}

TEST_F(ShutdownSandboxExit, AfterAStopOnlyTheVmStopRunsAgain) {
  auto agent = start_agent();
  run_sandbox();
  ASSERT_TRUE(stop());
  network_->take_events();

  drive(teardown_at_exit(shim_));

  EXPECT_EQ(shutdown_calls(), 1u);
  // The VM stop is repeated without regard to the earlier one, whereas the agent and the network
  // went with the record that the first stop took.
  EXPECT_EQ(backend_->stops, 2u);
  EXPECT_TRUE(network_->take_events().empty());
  // The first stop already removed the directory, so the second attempt finds nothing and warns.
  EXPECT_EQ(count("teardown: failed to remove runtime state dir"), 1u);
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
