// Exec: the duplicate check, the record written before the guest call, the
// exit watch made only once the guest accepted, and "/tasks/exec-added".
#include "containerd/events/task.pb.h"
#include "shim/service/task/tests/start_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::ttrpc::Code;
using platform::ttrpc::Status;

// Runs exec for container c1 against a scripted guest, then reads the service's tables, the
// published events and the guest's call list to see what the call left behind. A process counts as
// added when its TaskKey is in the records and in both exit tables. The guest has to be started
// before exec is called; an empty script accepts the calls, and a list answers them in order.
class TaskExec : public testing::StartFixture {
 protected:
  TtrpcResult<Service::Empty> exec(const std::string& exec_id, std::chrono::nanoseconds timeout = {}) {
    api::ExecProcessRequest request;
    request.set_id("c1");
    request.set_exec_id(exec_id);
    request.set_stdout(path("out"));
    return run(service_->exec(testing::request_context(timeout), std::move(request)));
  }

  bool has_record(const TaskKey& key) { return (*service_->task_tables.records.try_lock())->contains(key); }
  // Both halves of the watch must be present for a true result.
  bool has_watch(const TaskKey& key) {
    return (*service_->task_tables.exit_senders.try_lock())->contains(key) &&
           (*service_->task_tables.exit_receivers.try_lock())->contains(key);
  }
};

TEST_F(TaskExec, AddsTheProcessOnceAndPublishesExecAdded) {
  run_guest("");
  const TaskKey key("c1", "e1");
  ASSERT_TRUE(exec("e1"));
  EXPECT_TRUE(has_record(key));
  EXPECT_TRUE(has_watch(key));
  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "/tasks/exec-added");
  containerd::events::TaskExecAdded event;
  ASSERT_TRUE(event.ParseFromString(published[0].second));
  EXPECT_EQ(event.container_id(), "c1");
  EXPECT_EQ(event.exec_id(), "e1");

  const auto again = exec("e1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), Status(Code::AlreadyExists, "exec id e1 already exists"));
  // Still one call after two execs, so the duplicate was turned down on the host without asking
  // the guest.
  EXPECT_EQ(agent_calls("Exec").size(), 1u);
}

TEST_F(TaskExec, ARefusedExecLeavesNothingBehindAndTheSameIdMayFollow) {
  run_guest(R"({"Exec": [{"error": {"code": "NOT_FOUND", "message": "no container c1"}}, {}]})");
  const TaskKey key("c1", "e1");
  const auto refused = exec("e1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), Status(Code::NotFound, "no container c1"));
  // The record exists before the guest is asked, so a refusal has to take it out again; if it
  // stayed, the retry below would get AlreadyExists.
  EXPECT_FALSE(has_record(key));
  EXPECT_FALSE(has_watch(key));
  EXPECT_TRUE(events().empty());

  ASSERT_TRUE(exec("e1"));
  EXPECT_TRUE(has_record(key));
  EXPECT_TRUE(has_watch(key));
}

TEST_F(TaskExec, CapsTheGuestCallAtOneMinute) {
  run_guest("");
  // The forwarded deadline is the smaller of the caller's timeout and 60 s: 10 s stays 10 s and 90
  // s becomes 60 s. Zero means the caller set none and also gives 60 s. Each call uses a new exec
  // id, since a repeated one would never reach the guest.
  expect_forwarded_deadlines(
      "Exec", {{10s, 10'000'000'000}, {0s, 60'000'000'000}, {90s, 60'000'000'000}},
      [&](int n, std::chrono::nanoseconds timeout) { return exec("e" + std::to_string(n), timeout).has_value(); });
}

TEST_F(TaskExec, WhileTheAgentIsDeadTouchesNothing) {
  run_guest("");
  // The scripted guest could still answer, so the empty call list shows that the cancelled signal
  // alone stops exec.
  shim_->signals.guest_dead.cancel();
  const auto refused = exec("e1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), testing::kUnreachable);
  EXPECT_FALSE(has_record(TaskKey("c1", "e1")));
  EXPECT_TRUE(agent_calls("Exec").empty());
}

}  // namespace
}  // namespace kelvo::shim::service::task
