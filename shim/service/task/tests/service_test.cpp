// The service object's conventions: errors on the wire, agent access, the
// call deadline, the disk throttle, the guest file writer and publishing.
#include "shim/service/task/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "containerd/events/task.pb.h"
#include "shim/service/task/disk_throttle.hpp"
#include "shim/service/task/guest_file_writer.hpp"
#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using platform::ttrpc::TtrpcError;

using testing::kNotRunning;
using testing::kStopped;
using testing::kUnreachable;

class TaskService : public testing::ServiceFixture {
 protected:
  // A running sandbox whose disk limit is `limit`.
  void run_sandbox_limited(vm::DriveRateLimit limit) {
    run_sandbox();
    std::get<sandbox::Running>(**shim_->state->try_lock()).disk_rate_limit = limit;
  }

  Awaitable<ServiceResult<void>> apply_throttle() { return apply_disk_throttle(shim_->state, shim_->vm.backend); }

  void start_apply(std::optional<ServiceResult<void>>& into) {
    auto applying = [this, &into]() -> Awaitable<void> { into = co_await apply_throttle(); };
    boost::asio::co_spawn(io_, std::move(applying), boost::asio::detached);
  }

  static containerd::events::TaskExit task_exit() {
    containerd::events::TaskExit exit;
    exit.set_container_id("c1");
    exit.set_id("c1");
    exit.set_exit_status(137);
    return exit;
  }

  Status resize_pty_status(protocol::TaskClient& client) {
    api::ResizePtyRequest request;
    request.set_id("c1");
    request.set_width(80);
    auto reply = run(client.resize_pty(protocol::Context(), request));
    return reply ? Status() : reply.error().status();
  }
};

TEST_F(TaskService, EachErrorKindReachesContainerdInItsWireForm) {
  struct Case {
    HandlerError error;
    Status wire;
  };
  const Case cases[] = {
      {ttrpc_status_new(Code::Unimplemented, "pause is not supported"),
       Status(Code::Unimplemented, "pause is not supported")},
      {HandlerError::generic("agent unreachable"), Status(Code::Unknown, "Others(\"agent unreachable\")")},
      {HandlerError::shim("sandbox not running"), Status(Code::Unknown, "Others(\"Other: sandbox not running\")")},
      {HandlerError::generic("say \"hi\"\n\\"), Status(Code::Unknown, R"(Others("say \"hi\"\n\\"))")},
      {HandlerError::shim("bell\a"), Status(Code::Unknown, R"(Others("Other: bell\u{7}"))")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_status(), c.wire) << c.wire.message;
    const auto ttrpc = c.error.to_ttrpc();
    ASSERT_EQ(ttrpc.kind(), TtrpcError::Kind::RpcStatus);
    EXPECT_EQ(ttrpc.status(), c.wire);
  }
}

TEST_F(TaskService, GuestFailuresBecomeStatuses) {
  Status with_details(Code::NotFound, "M");
  with_details.details.push_back("any");
  struct Case {
    TtrpcError failure;
    Status reply;
  };
  const Case cases[] = {
      {TtrpcError::rpc_status(Status(Code::NotFound, "M")), Status(Code::NotFound, "M")},
      {TtrpcError::rpc_status(with_details), Status(Code::NotFound, "M")},
      {TtrpcError::rpc_status(Status(Code::Unauthenticated, "who")), Status(Code::Unauthenticated, "who")},
      // Codes no status defines must never reach containerd as OK.
      {TtrpcError::rpc_status([] {
         Status s;
         s.code = 99;
         s.message = "odd";
         return s;
       }()),
       Status(Code::Unknown, "odd")},
      {TtrpcError::rpc_status([] {
         Status s;
         s.code = -1;
         s.message = "neg";
         return s;
       }()),
       Status(Code::Unknown, "neg")},
      {TtrpcError::socket("broken pipe"), Status(Code::Unknown, "socket err: broken pipe")},
      {TtrpcError::local_closed(), Status(Code::Unknown, "ttrpc err: local stream closed")},
      {TtrpcError::remote_closed(), Status(Code::Unknown, "ttrpc err: remote stream closed")},
      {TtrpcError::eof(), Status(Code::Unknown, "eof")},
      {TtrpcError::others("Unpack get error x"), Status(Code::Unknown, "Unpack get error x")},
  };
  for (const auto& c : cases) {
    const auto error = agent_error_status(c.failure);
    EXPECT_EQ(error.kind(), HandlerError::Kind::Status);
    EXPECT_EQ(error.to_status(), c.reply) << c.failure.to_string();
  }
}

TEST_F(TaskService, ForwardedCallsNeedARunningSandbox) {
  auto client = shim_client();
  const std::pair<sandbox::SandboxState, Status> cases[] = {
      {sandbox::NotCreated{}, kNotRunning},
      {sandbox::Created{}, kNotRunning},
      {sandbox::Stopped{}, kStopped},
  };
  for (const auto& [state, status] : cases) {
    set_state(state);
    EXPECT_EQ(resize_pty_status(client), status);
  }
  EXPECT_TRUE(logged(Level::Info, "ResizePty: id=c1 exec_id= width=80 height=0"));
}

TEST_F(TaskService, NothingReachesADeadGuest) {
  run_sandbox();
  shim_->signals.guest_dead.cancel();
  auto client = shim_client();
  EXPECT_EQ(resize_pty_status(client), kUnreachable);
  api::CloseIORequest close;
  close.set_id("c1");
  EXPECT_EQ(run(client.close_io(protocol::Context(), close)).error().status(), kUnreachable);
  EXPECT_EQ(run(client.stats(protocol::Context(), api::StatsRequest())).error().status(), kUnreachable);
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(TaskService, ACallerMayShortenTheGuestDeadlineButNotLengthenIt) {
  run_sandbox();
  auto client = shim_client();
  api::StateRequest request;
  request.set_id("c1");
  for (std::int64_t timeout : {2'000'000'000LL, 0LL, 10'000'000'000LL}) {
    auto reply = run(client.state(protocol::Context(timeout), request));
    ASSERT_TRUE(reply) << reply.error().to_string();
  }
  const auto calls = agent_calls("State");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["timeout_ns"], 2'000'000'000LL);
  EXPECT_EQ(calls[1]["timeout_ns"], 5'000'000'000LL);
  EXPECT_EQ(calls[2]["timeout_ns"], 5'000'000'000LL);
  EXPECT_EQ(calls[0]["request"]["id"], "c1");
}

TEST_F(TaskService, GuestStatusesReachTheCallerWithinTheDefinedCodes) {
  run_sandbox(R"({"State": {"error": {"code": "NOT_FOUND", "message": "M"}},
                  "Stats": {"error": {"code": 99, "message": "guest broke"}},
                  "CloseIO": {"do": "drop"}})");
  auto client = shim_client();
  EXPECT_EQ(run(client.state(protocol::Context(), api::StateRequest())).error().status(), Status(Code::NotFound, "M"));
  EXPECT_EQ(run(client.stats(protocol::Context(), api::StatsRequest())).error().status(),
            Status(Code::Unknown, "guest broke"));
  const auto closed = run(client.close_io(protocol::Context(), api::CloseIORequest())).error().status();
  EXPECT_EQ(closed.code, static_cast<std::int32_t>(Code::Unknown));
  EXPECT_FALSE(closed.message.empty());
}

TEST_F(TaskService, ADiskLimitOfZeroIsNeverSent) {
  run_sandbox_limited(vm::DriveRateLimit(0, 0));
  for (int call = 0; call < 2; ++call) EXPECT_TRUE(run(apply_throttle()));
  EXPECT_TRUE(backend_->take_attaches().empty());
  auto state = shim_->state->try_lock();
  EXPECT_TRUE(std::get<sandbox::Running>(**state).throttle_applied->load());
}

TEST_F(TaskService, ADiskLimitIsAppliedOnceUnderConcurrentCalls) {
  run_sandbox_limited(vm::DriveRateLimit(1048576, 200));
  std::optional<ServiceResult<void>> first, second;
  {
    // Both calls get past the sandbox state and meet at the VM backend lock.
    auto backend = shim_->vm.backend->try_lock();
    start_apply(first);
    start_apply(second);
    platform::testing::drain(io_);
    EXPECT_FALSE(first);
  }
  platform::testing::drain(io_);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_TRUE(*second);
  EXPECT_EQ(backend_->take_attaches(), std::vector<std::string>{"overlay <-  limit 1048576/200"});
  EXPECT_TRUE(run(apply_throttle()));
  EXPECT_TRUE(backend_->take_attaches().empty());
}

TEST_F(TaskService, AFailedDiskLimitIsRetriedByTheNextCall) {
  run_sandbox_limited(vm::DriveRateLimit(1048576, 200));
  backend_->refused_drives.insert("overlay");
  auto failed = run(apply_throttle());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HandlerError::Kind::Shim);
  EXPECT_EQ(failed.error().to_status().message, R"(Others("Other: apply disk throttle: )" +
                                                    vm::VmError::api("attach refused: overlay").to_string() + "\")");
  backend_->refused_drives.clear();
  EXPECT_TRUE(run(apply_throttle()));
  EXPECT_EQ(backend_->take_attaches().size(), 2u);
}

TEST_F(TaskService, TheDiskThrottleNeedsARunningSandbox) {
  set_state(sandbox::Stopped{});
  auto applied = run(apply_throttle());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().to_status(), kStopped);
  auto deferred = run(disk_throttle_deferred(shim_->state));
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().to_status(), kStopped);

  run_sandbox();
  EXPECT_EQ(run(disk_throttle_deferred(shim_->state)), false);
  std::get<sandbox::Running>(**shim_->state->try_lock()).disk_throttle_deferred = 1;
  EXPECT_EQ(run(disk_throttle_deferred(shim_->state)), true);
}

TEST_F(TaskService, TheGuestFileWriterSendsOneWriteFilePerEntry) {
  auto writer = guest_file_writer(service_);
  EXPECT_EQ(run(writer(replica::Remove("/x"))).error().to_status(), kNotRunning);

  run_sandbox();
  const ReplicaEntry entries[] = {
      replica::Dir("/etc/app", 0755, 1000, 1001),
      replica::Symlink("/etc/app/current", "v2"),
      replica::File("/etc/app/v2/token", std::string("s3\0cret", 7), 0600, 1000, 1001),
      replica::Remove("/etc/app/old"),
  };
  for (const auto& entry : entries) {
    auto written = run(writer(entry));
    EXPECT_TRUE(written) << written.error().to_status().message;
  }
  const auto calls = agent_calls("WriteFile");
  ASSERT_EQ(calls.size(), 4u);
  const nlohmann::json expected[] = {
      {{"path", "/etc/app/"},
       {"content", ""},
       {"mode", 0755},
       {"symlink_target", ""},
       {"uid", 1000},
       {"gid", 1001},
       {"op", "FILE_OP_MKDIR"}},
      {{"path", "/etc/app/current"},
       {"content", ""},
       {"mode", 0},
       {"symlink_target", "v2"},
       {"uid", 0},
       {"gid", 0},
       {"op", "FILE_OP_WRITE"}},
      {{"path", "/etc/app/v2/token"},
       {"content", "czMAY3JldA=="},
       {"mode", 0600},
       {"symlink_target", ""},
       {"uid", 1000},
       {"gid", 1001},
       {"op", "FILE_OP_WRITE"}},
      {{"path", "/etc/app/old"},
       {"content", ""},
       {"mode", 0},
       {"symlink_target", ""},
       {"uid", 0},
       {"gid", 0},
       {"op", "FILE_OP_REMOVE"}},
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["request"], expected[i]) << i;
    EXPECT_EQ(calls[i]["timeout_ns"], 5'000'000'000LL);
  }
  EXPECT_TRUE(logged(Level::Info, "replicate_bind_mounts: dir /etc/app (mode 493, 1000:1001)"));
  EXPECT_TRUE(logged(Level::Info, "replicate_bind_mounts: symlink /etc/app/current -> v2"));
  EXPECT_TRUE(logged(Level::Info, "replicate_bind_mounts: /etc/app/v2/token (7 bytes, mode 384, 1000:1001)"));
  EXPECT_TRUE(logged(Level::Info, "replicate_bind_mounts: remove /etc/app/old"));
}

TEST_F(TaskService, TheGuestFileWriterReturnsTheGuestsRefusal) {
  run_sandbox(R"({"WriteFile": {"error": {"code": "PERMISSION_DENIED", "message": "read-only"}}})");
  auto written = run(guest_file_writer(service_)(replica::Remove("/etc/app/old")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().to_status(), Status(Code::PermissionDenied, "read-only"));
}

TEST_F(TaskService, EventsArePublishedWithAFiveSecondDeadline) {
  start_events();
  const auto exit = task_exit();
  ASSERT_TRUE(run(service_->publish("/tasks/exit", exit)));
  const auto records = events_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["namespace"], "k8s.io");
  EXPECT_EQ(records[0]["topic"], "/tasks/exit");
  EXPECT_EQ(records[0]["type_url"], "containerd.events.TaskExit");
  EXPECT_EQ(records[0]["timeout_ns"], 5'000'000'000LL);
  containerd::events::TaskExit sent;
  ASSERT_TRUE(sent.ParseFromString(testing::event_bytes(records[0])));
  EXPECT_EQ(sent.exit_status(), 137u);
}

TEST_F(TaskService, AFailedPublishIsLoggedAndReported) {
  start_events({"--fail-with", "UNAVAILABLE:shutting down"});
  const auto exit = task_exit();
  auto published = run(service_->publish("/tasks/exit", exit));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().status(), Status(Code::Unavailable, "shutting down"));
  EXPECT_TRUE(logged(Level::Error, "Failed to publish /tasks/exit: " + published.error().to_string()));
}

}  // namespace
}  // namespace kelvo::shim::service::task
