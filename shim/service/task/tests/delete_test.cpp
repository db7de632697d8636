// Delete: the guest's reply or the synthetic one, the event, and the host clean-up.
#include "containerd/events/task.pb.h"
#include "platform/testing/loop_device.hpp"
#include "shim/service/task/guest_entry_sink.hpp"
#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using platform::log::Level;
using platform::ttrpc::Code;
using testing::request_context;

// Calls delete_task against a scripted guest and compares the reply, the published events and what
// the host still holds for the container. The JSON given to run_sandbox sets the guest's answers:
// a list is used up one entry per call, while a single object answers repeated calls. Events have
// to be started before the first delete, and the sandbox has to be running before a test touches
// its container ids or drive pool, because both live in the Running state.
class TaskDelete : public testing::ServiceFixture {
 protected:
  TtrpcResult<api::DeleteResponse> delete_task(std::string id, std::string exec_id = "") {
    api::DeleteRequest request;
    request.set_id(std::move(id));
    request.set_exec_id(std::move(exec_id));
    return run(service_->delete_task(request_context(), request));
  }

  // The topic check runs on each record, so an event of another kind fails the calling test even
  // when that test only looks at the count.
  std::vector<containerd::events::TaskDelete> deletes() const {
    std::vector<containerd::events::TaskDelete> found;
    for (const auto& record : events_records()) {
      EXPECT_EQ(record["topic"], "/tasks/delete");
      found.emplace_back().ParseFromString(testing::event_bytes(record));
    }
    return found;
  }

  // A container the sandbox knows, with an OOM record.
  void add_container(const std::string& id) {
    // std::get throws unless the state holds Running, so run_sandbox must come first. The try_lock
    // results are dereferenced directly, which needs both locks to be free.
    std::get<sandbox::Running>(**shim_->state->try_lock()).container_ids.insert(id);
    (**shim_->events.oom_counts->try_lock())[id] = 1;
  }

  // True while either trace remains, so a false result proves that both the container id and the
  // OOM record are gone.
  bool container_known(const std::string& id) {
    return std::get<sandbox::Running>(**shim_->state->try_lock()).container_ids.contains(id) ||
           (*shim_->events.oom_counts->try_lock())->contains(id);
  }
};

TEST_F(TaskDelete, TheGuestsReplyIsMirroredInTheEventAndTheContainerForgotten) {
  start_events();
  run_sandbox(R"({"Delete": {"reply": {"pid": 42, "exit_status": 2, "exited_at": "2023-11-14T22:13:20Z"}}})");
  add_container("c1");
  auto [sender, receiver] = exit_watch::channel();
  // Only the receiver is registered, under the empty exec id used for the container's own process.
  // The later check for an empty table therefore shows that delete removed it.
  run(service_->task_tables.insert_exit_receiver(TaskKey("c1", ""), receiver));
  auto reply = delete_task("c1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->pid(), 42u);
  EXPECT_EQ(reply->exit_status(), 2u);
  EXPECT_FALSE(container_known("c1"));
  EXPECT_TRUE((*service_->task_tables.exit_receivers.try_lock())->empty());
  const auto events = deletes();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].container_id(), "c1");
  EXPECT_EQ(events[0].id(), "");
  EXPECT_EQ(events[0].pid(), 42u);
  EXPECT_EQ(events[0].exit_status(), 2u);
  // 1700000000 is 2023-11-14T22:13:20Z in Unix seconds, so the guest's text timestamp reached the
  // event unchanged.
  EXPECT_EQ(events[0].exited_at().seconds(), 1700000000);
  EXPECT_TRUE(logged(Level::Info, "Delete: id=c1 exec_id="));
}

TEST_F(TaskDelete, AGoneGuestGivesTheSyntheticResponse) {
  start_events();
  const auto reply = delete_task("c1");  // the sandbox is not running
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->pid(), 0u);
  EXPECT_EQ(reply->exit_status(), 137u);
  EXPECT_TRUE(reply->has_exited_at());
  EXPECT_TRUE(logged(Level::Warn, "Delete: sandbox not running, returning synthetic response"));

  run_sandbox();
  // Reaching the second fallback takes a running sandbox with guest_dead cancelled; without
  // run_sandbox the call would end in the "not running" branch again.
  shim_->signals.guest_dead.cancel();
  const auto dead = delete_task("c2", "e1");
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->exit_status(), 137u);
  EXPECT_TRUE(logged(Level::Warn, "Delete: agent unreachable, returning synthetic response"));
  EXPECT_TRUE(agent_calls("Delete").empty());
  // Synthetic replies are published too: one event for c1 and one for exec e1 of c2.
  EXPECT_EQ(deletes().size(), 2u);
}

TEST_F(TaskDelete, AGuestRefusalIsReturnedWithoutAnEventAndNotFoundStillReleasesTheHostSide) {
  struct Case {
    Code code;
    bool released;
  };
  // The order must match the scripted errors. c1 is added once for both rounds, so the first
  // refusal has to leave it in place for the second to have something to release.
  const Case cases[] = {{Code::FailedPrecondition, false}, {Code::NotFound, true}};
  start_events();
  run_sandbox(R"({"Delete": [{"error": {"code": "FAILED_PRECONDITION", "message": "running"}},
                             {"error": {"code": "NOT_FOUND", "message": "no such container"}}]})");
  add_container("c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const auto reply = delete_task("c1");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().status().is(c.code));
    EXPECT_EQ(!container_known("c1"), c.released);
  }
  EXPECT_TRUE(deletes().empty());
  // A refusal is still an answer from a live guest, so it must not mark the guest as dead.
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
}

TEST_F(TaskDelete, BlockClaimsAreAllCheckedInAlsoPastAFailureAndAfterNotFound) {
  struct Case {
    bool first_check_in_fails;
    bool guest_lost_it;  // the guest answers NOT_FOUND
  };
  const Case cases[] = {{true, false}, {false, true}};
  start_events();
  run_sandbox(R"({"Delete": [{"reply": {"exit_status": 0}}, {"error": {"code": "NOT_FOUND", "message": "gone"}}]})");
  const auto pool_dir = host_.paths()("/pool");
  std::filesystem::create_directories(pool_dir);
  // Checking a drive in attaches this per-slot path again, so the names must match those the pool
  // uses for its slots.
  const auto placeholder = [&](int slot) { return (pool_dir / fmt::format("image_{}.bin", slot)).string(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest_lost_it);
    auto first = platform::testing::LoopDevice::attach(host_.paths()("/disk1.img"), 1 << 20, false);
    auto second = platform::testing::LoopDevice::attach(host_.paths()("/disk2.img"), 1 << 20, false);
    ASSERT_TRUE(first && second);
    // Each case gets a new two-slot pool, so the two claims take image_0 and then image_1 every
    // time.
    auto pool = std::make_shared<vm::drives::DrivePool>(2, pool_dir, pool_dir / "images", shim_->vm.backend, pool_);
    std::get<sandbox::Running>(**shim_->state->try_lock()).drive_pool = pool;
    for (const auto* device : {&*first, &*second}) {
      auto claim = run(vm::drives::checkout_device(vm::drives::DeviceClaimContext{}, pool, device->path()));
      ASSERT_TRUE(claim) << claim.error().to_string();
      std::vector<vm::drives::PoolDrive> claimed;
      claimed.push_back(std::move(claim->handle));
      service_->container_resources.add_block_claims("c1", std::move(claimed));
    }
    // Discards the attaches made by the checkouts; otherwise they would show up in the comparison
    // after the delete.
    backend_->take_attaches();
    // Set after the checkouts, so it hits only the check-in of slot 0. The refused attempt is
    // still recorded, which is why both cases expect the same two attaches.
    if (c.first_check_in_fails) backend_->refused_attaches.insert(placeholder(0));
    const auto warnings_before = logs_.lines().size();

    const auto reply = delete_task("c1");
    // A failed check-in does not fail the delete; only the guest's NOT_FOUND does.
    EXPECT_EQ(reply.has_value(), !c.guest_lost_it);
    EXPECT_EQ(backend_->take_attaches(),
              (std::vector<std::string>{"image_0 <- " + placeholder(0), "image_1 <- " + placeholder(1)}));
    const auto lines = logs_.lines();
    std::vector<std::string> warnings;
    for (std::size_t i = warnings_before; i < lines.size(); ++i) {
      if (lines[i].level == Level::Warn) warnings.push_back(lines[i].message);
    }
    EXPECT_EQ(warnings, c.first_check_in_fails ? std::vector<std::string>{"Delete: KWJ block drive checkin failed: API "
                                                                          "request failed: attach refused: " +
                                                                          placeholder(0)}
                                               : std::vector<std::string>{});
    // The claims leave the table even when a check-in failed, so nothing stays booked to c1.
    EXPECT_FALSE(service_->container_resources.holds_block_claims());
    backend_->refused_attaches.clear();
    // The pool, with a claim it quarantined, goes before the loop devices.
    std::get<sandbox::Running>(**shim_->state->try_lock()).drive_pool.reset();
  }
}

TEST_F(TaskDelete, TheContainersDeleteEndsItsMountWatcherAndAnExecsDeleteDoesNot) {
  start_events();
  // This one reply serves both the exec's delete and the container's.
  run_sandbox(R"({"Delete": {"reply": {"exit_status": 0}}})");
  const auto source = host_.paths()("/pod/volume");
  std::filesystem::create_directories(source);
  mount_sync::WatchedSources sources({source.string()}, std::make_shared<GuestEntrySink>(service_),
                                     std::make_shared<platform::fs::RootedDir>(host_.paths()("/pod").string()), {});
  const auto watcher =
      service_->mount_watchers(io_.get_executor()).start(*shared_types::ContainerId::parse("c1"), std::move(sources));
  // Lets the watcher get going first, so that "not finished" describes a running watcher and not
  // one that has yet to start.
  platform::testing::drain(io_);
  ASSERT_FALSE(watcher.finished());

  ASSERT_TRUE(delete_task("c1", "e1"));
  platform::testing::drain(io_);
  EXPECT_FALSE(watcher.finished());

  ASSERT_TRUE(delete_task("c1"));
  // The watcher ends on the executor, possibly after delete_task has returned, so the test keeps
  // running the loop until it reports finished.
  run_until([&] { return watcher.finished(); });
}

}  // namespace
}  // namespace kelvo::shim::service::task
