// Start: the forwarded call, the start event, the stdio pipes and the exit
// monitor it always leaves once the guest has started the process.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "containerd/events/task.pb.h"
#include "crypto/bindings/digest.hpp"
#include "shim/service/task/stdio_pipe.hpp"
#include "shim/service/task/tests/start_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;

class TaskStart : public testing::StartFixture {};

TEST_F(TaskStart, PublishesTheStartEventAndLeavesTheMonitorToReportTheExit) {
  run_guest(R"({"Start": {"reply": {"pid": 42}}, "Wait": {"reply": {"exit_status": 7}}})");
  struct Case {
    TaskKey key;
    std::string topic;
  };
  const Case cases[] = {{TaskKey("c1", ""), "/tasks/start"}, {TaskKey("c1", "e1"), "/tasks/exec-started"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    register_process(c.key, std::nullopt);
    auto started = start(c.key);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->pid(), 42u);
    EXPECT_EQ(wait(c.key)->exit_status(), 7u);  // the monitor's report
    const auto published = events();
    ASSERT_GE(published.size(), 2u);
    const auto& start_event = published[published.size() - 2];
    EXPECT_EQ(start_event.first, c.topic);
    EXPECT_EQ(published.back().first, "/tasks/exit");
    if (c.key.exec.empty()) {
      containerd::events::TaskStart event;
      ASSERT_TRUE(event.ParseFromString(start_event.second));
      EXPECT_EQ(event.container_id(), "c1");
      EXPECT_EQ(event.pid(), 42u);
      EXPECT_TRUE(logged(Level::Info, "Start: publishing TaskStart for c1"));
    } else {
      containerd::events::TaskExecStarted event;
      ASSERT_TRUE(event.ParseFromString(start_event.second));
      EXPECT_EQ(event.container_id(), "c1");
      EXPECT_EQ(event.exec_id(), "e1");
      EXPECT_EQ(event.pid(), 42u);
      EXPECT_TRUE(logged(Level::Info, "Start: publishing TaskExecStarted for c1-e1"));
    }
  }
  EXPECT_EQ(agent_calls("Start")[1]["request"]["exec_id"], "e1");
  EXPECT_EQ(cpu_caps_, 2);  // the cap itself runs once per process
}

TEST_F(TaskStart, AFailedPublishStillSucceedsAndTheMonitorStillReports) {
  start_events({"--fail-with", "UNAVAILABLE:down"});
  run_sandbox(R"({"Start": {"reply": {"pid": 5}}, "Wait": {"reply": {"exit_status": 3}}})");
  const TaskKey key("c1", "");
  register_process(key, std::nullopt);
  ASSERT_TRUE(start(key));
  EXPECT_EQ(wait(key)->exit_status(), 3u);
  EXPECT_EQ(events_records().size(), 2u);  // "/tasks/start" and "/tasks/exit", both refused
}

TEST_F(TaskStart, ARepeatedStartFailsBeforeReachingTheGuest) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const TaskKey key("c1", "");
  register_process(key, std::nullopt);
  ASSERT_TRUE(start(key));
  const auto again = start(key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status(), Status(Code::Unknown, R"(Others("Other: missing exit sender for key c1"))"));
  EXPECT_EQ(agent_calls("Start").size(), 1u);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(TaskStart, CapsTheGuestCallAtTwoMinutes) {
  run_guest("");
  expect_forwarded_deadlines("Start", {{30s, 30'000'000'000}, {0s, 120'000'000'000}, {300s, 120'000'000'000}},
                             [&](int n, std::chrono::nanoseconds timeout) {
                               const TaskKey key("c1", "e" + std::to_string(n));
                               register_process(key, std::nullopt);
                               return start(key, timeout).has_value();
                             });
}

TEST_F(TaskStart, WhileTheAgentIsDeadFailsWithoutTheGuestOrTheCpuCap) {
  run_guest("");
  register_process(TaskKey("c1", ""), std::nullopt);
  shim_->signals.guest_dead.cancel();
  const auto started = start(TaskKey("c1", ""));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status(), testing::kUnreachable);
  EXPECT_EQ(cpu_caps_, 0);
  EXPECT_TRUE(agent_calls("Start").empty());
}

TEST_F(TaskStart, OpensAStderrPipeOnlyWithoutATerminalAndWithAPath) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  struct Case {
    bool terminal;
    std::string stderr_name;
    bool stderr_opened;
  };
  const Case cases[] = {{false, "err", true}, {true, "err", false}, {false, "", false}};
  int n = 0;
  for (const auto& c : cases) {
    const TaskKey key("c" + std::to_string(++n), "");
    SCOPED_TRACE(key.id);
    auto out = fifo(key.id + "-out");
    auto err = fifo(key.id + "-err");
    register_process(key, TaskRecord("", out->path(), c.stderr_name.empty() ? "" : err->path().native(), c.terminal));
    ASSERT_TRUE(start(key));
    feed(key, {{"end", true}});
    run_until_ended(*out);
    EXPECT_EQ(err->wait_ended(500ms), c.stderr_opened);  // both close together
  }
  EXPECT_TRUE(agent_calls("WriteStdin").empty());  // no stdin path, no stdin stream
}

TEST_F(TaskStart, AFailedStdoutOpenFailsStartButTheExitStillArrives) {
  run_guest(R"({"Wait": {"reply": {"exit_status": 9}}})");
  const TaskKey key("c1", "");
  register_process(key, TaskRecord("", "", "", false));
  const auto started = start(key);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().status(),
            Status(Code::Unknown, R"x(Others("Other: open stdout fifo: No such file or directory (os error 2)"))x"));
  EXPECT_EQ(wait(key)->exit_status(), 9u);
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  const auto published = events();
  ASSERT_EQ(published.size(), 1u);  // not reported started, but its exit is
  EXPECT_EQ(published[0].first, "/tasks/exit");
}

TEST_F(TaskStart, BinaryPathsWriteToAFileNamedByTheirDigestThatDeleteRemoves) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const std::string paths[] = {"binary:///usr/bin/log-shipper?tag=web", "binary://"};
  int n = 0;
  for (const auto& stdout_path : paths) {
    SCOPED_TRACE(stdout_path);
    const TaskKey key("c" + std::to_string(++n), "");
    register_process(key, TaskRecord("", stdout_path, "", false));
    ASSERT_TRUE(start(key));
    const auto file = host_.paths()(kBinaryPipeDirectory) / crypto::bindings::digest::sha256_hex(stdout_path);
    feed(key, {{"reply", {{"data", "aGk="}}}});  // "hi"
    run_until([&] { return host_.contents(file.native().substr(host_.paths().root().native().size())) == "hi"; });
    api::DeleteRequest request;
    request.set_id(key.id);
    ASSERT_TRUE(run(service_->delete_task(testing::request_context(), request)));
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

TEST_F(TaskStart, AFifoWithoutAReaderBlocksNoOtherRequestAndFailsAtTheDeadline) {
  run_guest(R"({"Wait": {"do": "hang"}})");
  const TaskKey key("c1", "");
  ASSERT_EQ(::mkfifo(path("lonely").c_str(), 0600), 0);
  register_process(key, TaskRecord("", path("lonely"), "", false));
  std::optional<TtrpcResult<api::StartResponse>> outcome;
  auto pending = [&]() -> Awaitable<void> {
    api::StartRequest request;
    request.set_id("c1");
    outcome = co_await service_->start(testing::request_context(30s), std::move(request));
  };
  const auto idle = clock_.sleepers();
  boost::asio::co_spawn(io_, pending, boost::asio::detached);
  run_until([&] { return clock_.sleepers() > idle; });

  api::ExecProcessRequest exec;
  exec.set_id("c2");
  exec.set_exec_id("e1");
  EXPECT_TRUE(run(service_->exec(testing::request_context(), exec)));
  api::DeleteRequest removal;
  removal.set_id("c3");
  EXPECT_TRUE(run(service_->delete_task(testing::request_context(), removal)));
  EXPECT_FALSE(outcome);

  clock_.advance(30s);
  run_until([&] { return outcome.has_value(); });
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().status(),
            Status(Code::Unknown, "Others(\"Other: open stdout fifo: no reader for " + path("lonely") +
                                      ": No such device or address (os error 6)\")"));
}

}  // namespace
}  // namespace kelvo::shim::service::task
