// State, Pids, Stats, Wait, Connect, Shutdown and the refused operations.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::request_context;
namespace types = containerd::v1::types;

// Calls the task service's handlers directly and checks replies, log lines and the calls that
// reached the guest's agent. Which source answers depends on state the tests set beforehand: an
// exit watch in the task tables, a running sandbox with a scripted agent, or neither, in which
// case the shim makes up the reply. Handlers run on the fixture's io context, so a Wait left
// pending moves on only when a test drains that context. Cancelling `guest_dead` after
// `run_sandbox` leaves the sandbox state Running while its guest counts as dead.
class TaskQuery : public testing::ServiceFixture {
 protected:
  api::StateResponse state_of(std::string id) {
    api::StateRequest request;
    request.set_id(std::move(id));
    auto reply = run(service_->state(request_context(), request));
    // Throwing ends the test here with the error's text, since a helper that returns a value
    // cannot use ASSERT.
    if (!reply) throw std::runtime_error(reply.error().to_string());
    return *reply;
  }

  static api::WaitRequest wait_request(std::string id, std::string exec_id) {
    api::WaitRequest request;
    request.set_id(std::move(id));
    request.set_exec_id(std::move(exec_id));
    return request;
  }

  // Starts Wait on the io context; its reply lands in `into`.
  void start_wait(api::WaitRequest request, std::optional<TtrpcResult<api::WaitResponse>>& into) {
    // The coroutine reads its captures from this closure, so the closure itself goes to co_spawn,
    // which keeps it alive until the coroutine ends; spawning the result of calling it here would
    // leave them dangling. `into` is held by reference and must outlive the wait.
    auto waiting = [this, request = std::move(request), &into]() -> Awaitable<void> {
      into = co_await service_->wait(request_context(), request);
    };
    boost::asio::co_spawn(io_, std::move(waiting), boost::asio::detached);
  }

  // Registers a process as Create and Exec do and hands back the sending side.
  exit_watch::Sender register_process(TaskKey key) {
    // The receiver goes into the table Wait looks in, while the test keeps the sender and plays
    // the monitor. A structured binding is not moved implicitly on return, hence the explicit
    // move.
    auto [sender, receiver] = exit_watch::channel();
    run(service_->task_tables.insert_exit_receiver(key, std::move(receiver)));
    return std::move(sender);
  }
};

TEST_F(TaskQuery, StateIsSyntheticWhileTheGuestCannotAnswer) {
  api::StateResponse expected;
  expected.set_id("c1");
  expected.set_status(types::CREATED);
  // Comparing the whole printed message also catches fields that should stay unset, such as a pid.
  EXPECT_EQ(state_of("c1").DebugString(), expected.DebugString());
  EXPECT_TRUE(logged(Level::Info, "State: id=c1 agent not connected, returning CREATED"));

  run_sandbox();
  shim_->signals.guest_dead.cancel();
  expected.set_id("c2");
  expected.set_status(types::STOPPED);
  // 137 is 128 + 9, the usual status of a process ended by SIGKILL.
  expected.set_exit_status(137);
  EXPECT_EQ(state_of("c2").DebugString(), expected.DebugString());
  EXPECT_TRUE(logged(Level::Info, "State: id=c2 VM/agent dead, returning STOPPED"));
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(TaskQuery, StateReturnsTheGuestsReplyUnchanged) {
  run_sandbox(R"({"State": {"reply": {"id": "c1", "exec_id": "e1", "pid": 7, "status": "RUNNING",
                                      "stdout": "/fifo/out"}}})");
  // The request names no exec, so the "e1" checked below can only come from the guest's reply.
  // That reply leaves out exit_status, which is why the log line shows the default 0.
  const auto state = state_of("c1");
  EXPECT_EQ(state.exec_id(), "e1");
  EXPECT_EQ(state.pid(), 7u);
  EXPECT_EQ(state.status(), types::RUNNING);
  EXPECT_EQ(state.stdout(), "/fifo/out");
  EXPECT_TRUE(logged(Level::Info, "State: id=c1 exec_id=e1 status=RUNNING pid=7 exit_status=0"));
}

TEST_F(TaskQuery, WaitReturnsAPublishedExitToEveryWaiter) {
  auto sender = register_process(TaskKey("c1", "e1"));
  std::optional<TtrpcResult<api::WaitResponse>> first, second;
  start_wait(wait_request("c1", "e1"), first);
  start_wait(wait_request("c1", "e1"), second);
  // Both waits must be suspended on the watch before the exit is published; otherwise they would
  // only show that a late waiter gets its answer.
  platform::testing::drain(io_);
  EXPECT_FALSE(first || second);

  api::WaitResponse exit;
  exit.set_exit_status(3);
  exit.mutable_exited_at()->set_seconds(1700000000);
  exit_watch::publish(sender, exit);
  platform::testing::drain(io_);
  // The outer optional tells that the wait finished, the inner result that it succeeded; both are
  // checked before the double dereference below.
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->DebugString(), exit.DebugString());
  EXPECT_EQ((*second)->DebugString(), exit.DebugString());

  // Long after the exit, and after the monitor dropped its side: at once.
  { auto gone = std::move(sender); }
  // The published value has to outlast its sender. A sender dropped with nothing published gives
  // the synthetic 137 instead.
  auto later = run(service_->wait(request_context(), wait_request("c1", "e1")));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->DebugString(), exit.DebugString());
  EXPECT_TRUE(logged(Level::Info, "Wait: id=c1 exec_id=e1"));
  EXPECT_TRUE(logged(Level::Info, "Wait: exit received for key=c1-e1 status=3"));
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(TaskQuery, WaitOnAProcessDeletedBeforeItStartedIsAKill) {
  // The argument is evaluated first, so the receiver is in place before the sender is stored. The
  // stored sender keeps the watch open, and the wait pending, until the entry is erased.
  run(service_->task_tables.insert_exit_sender(TaskKey("c1", ""), register_process(TaskKey("c1", ""))));
  std::optional<TtrpcResult<api::WaitResponse>> waited;
  start_wait(wait_request("c1", ""), waited);
  platform::testing::drain(io_);
  EXPECT_FALSE(waited);

  service_->task_tables.exit_senders.try_lock().value()->erase(TaskKey("c1", ""));  // as Delete does
  platform::testing::drain(io_);
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->exit_status(), 137u);
  // A made-up exit carries no time, which tells it apart from a published one.
  EXPECT_FALSE((*waited)->has_exited_at());
  EXPECT_TRUE(logged(Level::Warn, "Wait: exit watch for c1 closed without an exit, returning synthetic exit"));
}

TEST_F(TaskQuery, WaitWithoutAWatchAndWithoutAGuestIsAKill) {
  struct Case {
    bool running;
    std::string_view second_line;
  };
  const Case cases[] = {
      {false, "Wait: sandbox not running, returning synthetic exit"},
      {true, "Wait: agent unreachable, returning synthetic exit"},
  };
  // The order matters because both rounds share one fixture: the first needs no sandbox at all,
  // the second starts one and then declares its guest dead.
  for (const auto& c : cases) {
    if (c.running) {
      run_sandbox();
      shim_->signals.guest_dead.cancel();
    }
    auto reply = run(service_->wait(request_context(), wait_request("c9", "")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exit_status(), 137u);
    EXPECT_FALSE(reply->has_exited_at());
    EXPECT_TRUE(logged(Level::Warn, "Wait: no exit watch for c9, falling back to agent"));
    EXPECT_TRUE(logged(Level::Warn, c.second_line));
  }
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(TaskQuery, WaitWithoutAWatchAsksTheGuestWithTheCallersOwnDeadline) {
  run_sandbox(R"({"Wait": {"reply": {"exit_status": 4}}})");
  // No watch is registered for e7, so each call falls through to the guest. Thirty seconds must
  // arrive as 30'000'000'000 ns, and zero as zero rather than as some default.
  for (auto timeout : {std::chrono::nanoseconds(30s), std::chrono::nanoseconds(0)}) {
    auto reply = run(service_->wait(request_context(timeout), wait_request("c1", "e7")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->exit_status(), 4u);
  }
  const auto calls = agent_calls("Wait");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["timeout_ns"], 30'000'000'000LL);
  EXPECT_EQ(calls[1]["timeout_ns"], 0);
  EXPECT_EQ(calls[0]["request"]["exec_id"], "e7");
}

TEST_F(TaskQuery, PidsAndConnectReportTheVmMonitor) {
  for (std::optional<std::uint32_t> vm_pid : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(4242)}) {
    backend_->vm_pid = vm_pid;
    api::PidsRequest request;
    // Neither id belongs to a registered container, yet both requests succeed: the reply depends
    // on the backend's pid alone, with 0 when there is none.
    request.set_id(vm_pid ? "any" : "");
    auto pids = run(service_->pids(request_context(), request));
    ASSERT_TRUE(pids);
    ASSERT_EQ(pids->processes_size(), 1);
    EXPECT_EQ(pids->processes(0).pid(), vm_pid.value_or(0));
    EXPECT_FALSE(pids->processes(0).has_info());

    auto connected = run(service_->connect(request_context(), api::ConnectRequest()));
    ASSERT_TRUE(connected);
    // The service runs inside the test process, so the shim's pid is the test's own.
    EXPECT_EQ(connected->shim_pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(connected->task_pid(), vm_pid.value_or(0));
    EXPECT_EQ(connected->version(), "0.2.0");
  }
}

TEST_F(TaskQuery, ShutdownCountsTheContainersAndChangesNothing) {
  EXPECT_TRUE(run(service_->shutdown(request_context(), api::ShutdownRequest())));
  EXPECT_TRUE(logged(Level::Info, "Shutdown: container_count=0"));

  run_sandbox();
  // The ids are written straight into the running state, so the count goes from 0 to 2 without
  // creating containers.
  std::get<sandbox::Running>(**shim_->state->try_lock()).container_ids = {"c1", "c2"};
  EXPECT_TRUE(run(service_->shutdown(request_context(), api::ShutdownRequest())));
  EXPECT_TRUE(logged(Level::Info, "Shutdown: container_count=2"));
  // Shutdown answers and logs, but the sandbox stays Running and the shutdown signal stays unset
  // even with containers present.
  EXPECT_TRUE(std::holds_alternative<sandbox::Running>(**shim_->state->try_lock()));
  EXPECT_FALSE(shim_->signals.shutdown.is_cancelled());
}

TEST_F(TaskQuery, PauseResumeCheckpointAndUpdateAreRefused) {
  run_sandbox();
  const auto context = request_context();
  // All four handlers run while this array is built, with a sandbox up, so the refusals cannot
  // stem from an absent guest.
  const std::pair<TtrpcResult<Service::Empty>, std::string> cases[] = {
      {run(service_->pause(context, api::PauseRequest())), "pause is not supported"},
      {run(service_->resume(context, api::ResumeRequest())), "resume is not supported"},
      {run(service_->checkpoint(context, api::CheckpointTaskRequest())), "checkpoint is not supported"},
      {run(service_->update(context, api::UpdateTaskRequest())), "update is not supported"},
  };
  for (const auto& [reply, text] : cases) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status(), Status(Code::Unimplemented, text));
  }
  // The refusals come from the shim itself; nothing was forwarded to the agent.
  EXPECT_TRUE(agent_records().empty());
}

}  // namespace
}  // namespace kelvo::shim::service::task
