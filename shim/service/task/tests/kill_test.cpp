// Kill and the SIGKILL watchdog.
#include <csignal>

#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using testing::request_context;

constexpr auto kKillFails = R"({"Kill": {"error": {"code": "NOT_FOUND", "message": "no such process"}}})";

class TaskKill : public testing::ServiceFixture {
 protected:
  static api::KillRequest kill_request(std::string id, std::string exec_id, std::uint32_t signal) {
    api::KillRequest request;
    request.set_id(std::move(id));
    request.set_exec_id(std::move(exec_id));
    request.set_signal(signal);
    return request;
  }

  void kill(const api::KillRequest& request, std::chrono::nanoseconds timeout = {}) {
    auto reply = run(service_->kill(request_context(timeout), request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ByteSizeLong(), 0u);
  }

  exit_watch::Sender register_container(std::string id) {
    auto [sender, receiver] = exit_watch::channel();
    run(service_->task_tables.insert_exit_receiver(TaskKey(std::move(id), ""), std::move(receiver)));
    return std::move(sender);
  }

  int escalations() const {
    int count = 0;
    for (const auto& line : logs_.lines()) {
      count += line.level == Level::Warn &&
               line.message ==
                   "Kill: SIGKILL forward failed and no exit_watch to arm watchdog; declaring agent unreachable to "
                   "force VM teardown";
    }
    return count;
  }

  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    platform::testing::drain(io_);
  }
};

TEST_F(TaskKill, ForwardFailuresAreOnlyLoggedAndEscalateOnlyAnUnwatchedSigkill) {
  struct Case {
    std::string exec_id;
    std::uint32_t signal;
    bool escalates;
  };
  // The escalating case last: its token stays cancelled.
  const Case cases[] = {{"", SIGTERM, false}, {"e1", SIGKILL, false}, {"", SIGKILL, true}};
  run_sandbox(kKillFails);
  const auto idle = clock_.sleepers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec_id + "/" + std::to_string(c.signal));
    const auto escalations_before = escalations();
    kill(kill_request("c1", c.exec_id, c.signal));
    EXPECT_TRUE(logged(Level::Warn, fmt::format("Kill: best-effort signal forward for c1 (signal={}) failed: "
                                                "rpc status: code: NOT_FOUND message: \"no such process\"",
                                                c.signal)));
    EXPECT_EQ(escalations() - escalations_before, c.escalates ? 1 : 0);
    EXPECT_EQ(shim_->signals.guest_dead.is_cancelled(), c.escalates);
    EXPECT_EQ(clock_.sleepers(), idle);  // no watchdog
  }
  EXPECT_EQ(agent_calls("Kill").size(), 3u);
}

TEST_F(TaskKill, AnUnwatchedSigkillThatTheGuestTakesLeavesTheTokenAlone) {
  run_sandbox();
  kill(kill_request("c1", "", SIGKILL), 2s);
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(logged(Level::Info, "Kill: no exit_watch for c1, will escalate on forward failure"));
  const auto calls = agent_calls("Kill");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["timeout_ns"], std::chrono::nanoseconds(2s).count());
}

TEST_F(TaskKill, WatchdogCancelsTheTokenWhenNoExitComesWithin15Seconds) {
  run_sandbox();
  auto sender = register_container("c1");
  kill(kill_request("c1", "", SIGKILL));
  EXPECT_TRUE(logged(Level::Info, "Kill: arming SIGKILL watchdog for c1 (deadline=15s)"));
  advance(14s);
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  advance(1s);
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(logged(Level::Warn,
                     "Kill: SIGKILL for c1 not honored within 15s; declaring agent uncontrollable to force VM "
                     "teardown"));
  EXPECT_EQ(agent_calls("Kill").size(), 1u);
}

TEST_F(TaskKill, WatchdogEndsQuietlyOnAnExit) {
  run_sandbox();
  auto sender = register_container("c1");
  const auto idle = clock_.sleepers();
  kill(kill_request("c1", "", SIGKILL));
  advance(3s);
  api::WaitResponse exit;
  exit.set_exit_status(137);
  exit_watch::publish(sender, exit);
  platform::testing::drain(io_);
  EXPECT_EQ(clock_.sleepers(), idle);
  advance(20s);
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_FALSE(logged(Level::Warn,
                      "Kill: SIGKILL for c1 not honored within 15s; declaring agent uncontrollable to force VM "
                      "teardown"));
}

TEST_F(TaskKill, NothingIsSentOnceTheAgentIsDeadOrTheSandboxNotRunning) {
  kill(kill_request("c1", "", SIGTERM));
  EXPECT_TRUE(logged(Level::Warn, "Kill: sandbox not running, nothing to signal"));

  run_sandbox();
  auto sender = register_container("c1");
  const auto idle = clock_.sleepers();
  shim_->signals.guest_dead.cancel();
  kill(kill_request("c1", "", SIGKILL));
  EXPECT_TRUE(logged(Level::Warn, "Kill: VM/agent dead, nothing to signal"));
  EXPECT_TRUE(agent_calls("Kill").empty());
  EXPECT_EQ(clock_.sleepers(), idle);
}

}  // namespace
}  // namespace kelvo::shim::service::task
