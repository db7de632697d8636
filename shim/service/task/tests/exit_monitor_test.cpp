// The exit monitor and the termination-log copy-back.
#include "shim/service/task/exit_monitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "containerd/events/task.pb.h"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/container_id.hpp"
#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ExitMonitor : public testing::ServiceFixture {
 protected:
  struct Started {
    platform::async::OneshotSender<std::monostate> start_published;
    exit_watch::Receiver exit;
    std::shared_ptr<MonitorHandoff> handoff;
  };

  // A running sandbox with `script`, and the events stand-in.
  void run_guest(const std::string& script) {
    start_events();
    run_sandbox(script);
  }

  // The hand-off as Start makes it; `adjust` adds the optional parts.
  Started prepare(TaskKey key) {
    const auto& running = std::get<sandbox::Running>(**shim_->state->try_lock());
    auto [published_sender, published_receiver] = platform::async::oneshot<std::monostate>();
    auto [sender, receiver] = exit_watch::channel();
    auto handoff = std::make_shared<MonitorHandoff>(shim_->events, shim_->signals.guest_dead, pool_, clock_,
                                                    running.task, running.agent, std::move(key),
                                                    std::move(published_receiver), std::move(sender));
    return Started{std::move(published_sender), std::move(receiver), std::move(handoff)};
  }

  void launch(const Started& started) {
    boost::asio::co_spawn(io_, exit_monitor(started.handoff), boost::asio::detached);
  }

  exit_watch::Exit completed(const Started& started) {
    auto exit = run(exit_watch::wait(started.exit));
    if (!exit) throw std::runtime_error("exit watch closed without an exit");
    return *exit;
  }

  // The events published so far, as (topic, TaskExit).
  std::vector<std::pair<std::string, containerd::events::TaskExit>> exits() const {
    std::vector<std::pair<std::string, containerd::events::TaskExit>> found;
    for (const auto& record : events_records()) {
      containerd::events::TaskExit exit;
      if (record["type_url"] == "containerd.events.TaskExit") exit.ParseFromString(testing::event_bytes(record));
      found.emplace_back(record["topic"], exit);
    }
    return found;
  }

  TerminationLogTarget target(const std::string& relative) {
    return TerminationLogTarget(root_, *shared_types::RelativePath::parse("log", relative));
  }

  std::filesystem::path dir_ = host_.paths()("/pods/p1");
  std::shared_ptr<platform::fs::RootedDir> root_ = std::make_shared<platform::fs::RootedDir>(dir_.native());

  google::protobuf::Timestamp now_stamp() const {
    const auto nanos = clock_.system_now().time_since_epoch() / 1ns;
    google::protobuf::Timestamp stamp;
    stamp.set_seconds(nanos / 1'000'000'000);
    stamp.set_nanos(static_cast<std::int32_t>(nanos % 1'000'000'000));
    return stamp;
  }
};

TEST_F(ExitMonitor, PublishesTheGuestsExitOnlyAfterTheStartEventThenCompletesTheWatch) {
  struct Case {
    TaskKey key;
    std::string event_id;
  };
  const Case cases[] = {{TaskKey("c1", ""), "c1"}, {TaskKey("c1", "e1"), "e1"}};
  run_guest(R"({"Wait": {"reply": {"exit_status": 3, "exited_at": "2023-11-14T22:13:20.5Z"}}})");
  std::size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_id);
    auto started = prepare(c.key);
    launch(started);
    platform::testing::drain(io_);
    EXPECT_EQ(exits().size(), published);  // held back until Start has published
    EXPECT_FALSE(started.exit.borrow());

    std::move(started.start_published).send({});
    const auto exit = completed(started);
    EXPECT_EQ(exit.exit_status(), 3u);
    EXPECT_EQ(exit.exited_at().seconds(), 1700000000);
    EXPECT_EQ(exit.exited_at().nanos(), 500000000);
    const auto events = exits();
    ASSERT_EQ(events.size(), ++published);
    EXPECT_EQ(events.back().first, "/tasks/exit");
    const auto& event = events.back().second;
    EXPECT_EQ(event.container_id(), "c1");
    EXPECT_EQ(event.id(), c.event_id);
    EXPECT_EQ(event.pid(), 0u);
    EXPECT_EQ(event.exit_status(), 3u);
    EXPECT_EQ(event.exited_at().DebugString(), exit.exited_at().DebugString());
    // A later Wait gets the same exit at once.
    EXPECT_EQ(run(exit_watch::wait(started.exit))->DebugString(), exit.DebugString());
    EXPECT_TRUE(logged(Level::Info, "exit monitor: done for " + c.key.display()));
  }
  EXPECT_TRUE(agent_calls("ReadTerminationLog").empty());
}

TEST_F(ExitMonitor, AGuestThatCannotReportGivesTheSyntheticExitWithItsErrorLine) {
  struct Case {
    std::string script;
    bool cancel_token;
    std::string line;
  };
  // The first Wait fails, the second hangs until the token is cancelled.
  const Case cases[] = {
      {"", false, "exit monitor: agent wait failed for c1: rpc status: code: UNAVAILABLE message: \"gone\""},
      {"", true,
       "exit monitor: guest can no longer serve RPCs, failing c1 (VM died, or the agent crashed inside the guest: "
       "possible OOM or panic; check Glowspindle console log)"},
  };
  run_guest(R"({"Wait": [{"error": {"code": "UNAVAILABLE", "message": "gone"}}, {"do": "hang"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto started = prepare(TaskKey("c1", ""));
    launch(started);
    if (c.cancel_token) {
      run_until([&] { return agent_calls("Wait").size() == 2; });
      shim_->signals.guest_dead.cancel();
    }
    { auto fired = std::move(started.start_published); }  // a dropped signal lets the monitor go on too
    const auto exit = completed(started);
    EXPECT_EQ(exit.exit_status(), 137u);
    EXPECT_EQ(exit.exited_at().DebugString(), now_stamp().DebugString());
    EXPECT_TRUE(logged(Level::Error, c.line));
    EXPECT_EQ(exits().back().second.exit_status(), 137u);
  }
  // Only the monitor whose guest still answers looks for an OOM kill.
  EXPECT_EQ(agent_calls("Stats").size(), 1u);
}

TEST_F(ExitMonitor, AnOutputTaskStillRunningAfterFiveSecondsIsAborted) {
  run_guest("");
  auto started = prepare(TaskKey("c1", ""));
  platform::async::CancellationToken abort;
  auto endless = [abort]() -> Awaitable<void> { co_await abort.cancelled(); };
  started.handoff->output.emplace(platform::async::spawn(io_.get_executor(), abort, "output", endless), abort);
  std::move(started.start_published).send({});
  const auto idle = clock_.sleepers();
  launch(started);
  run_until([&] { return clock_.sleepers() > idle; });
  EXPECT_TRUE(logged(Level::Info, "exit monitor: draining stream_logs for c1"));
  clock_.advance(4s);
  platform::testing::drain(io_);
  EXPECT_FALSE(abort.is_cancelled());
  clock_.advance(1s);
  completed(started);
  EXPECT_TRUE(abort.is_cancelled());
  EXPECT_TRUE(logged(Level::Warn, "exit monitor: stream_logs drain timed out for c1, aborting"));
  EXPECT_EQ(exits().size(), 1u);
}

TEST_F(ExitMonitor, AnOutputTaskHoldingABrokenStreamLetsGoWhenTheProcessExits) {
  run_guest(R"({"Wait": {"reply": {"exit_status": 0}}})");
  auto started = prepare(TaskKey("c1", ""));
  platform::async::CancellationToken abort;
  auto exited = started.handoff->process_exited;
  auto holding = [exited]() -> Awaitable<void> { co_await exited.cancelled(); };
  started.handoff->output.emplace(platform::async::spawn(io_.get_executor(), abort, "output", holding), abort);
  std::move(started.start_published).send({});
  launch(started);
  completed(started);  // no clock advance needed
  EXPECT_FALSE(abort.is_cancelled());
  EXPECT_FALSE(logged(Level::Warn, "exit monitor: stream_logs drain timed out for c1, aborting"));
  EXPECT_EQ(exits().size(), 1u);
}

TEST_F(ExitMonitor, CopiesTheTerminationLogAndStillPublishesWhenTheCopyFails) {
  // "done\n" in protobuf JSON's base64.
  run_guest(R"({"Wait": {"reply": {"exit_status": 1}}, "ReadTerminationLog": {"reply": {"content": "ZG9uZQo="}}})");
  const auto root = host_.paths()("/pods/p1");
  std::filesystem::create_directories(root / "c1");
  std::filesystem::create_symlink(root / "c1", root / "link");
  struct Case {
    std::string path;
    std::string line;
  };
  const Case cases[] = {
      {"c1/0.log", "exit monitor: copied termination log (5 bytes) to " + root.native() + "/c1/0.log"},
      {"link/0.log", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto started = prepare(TaskKey("c1", ""));
    // Named as the pod root is, with a trailing separator.
    started.handoff->termination_log.emplace(std::make_shared<platform::fs::RootedDir>(root.native() + "/"),
                                             *shared_types::RelativePath::parse("log", c.path));
    std::move(started.start_published).send({});
    launch(started);
    EXPECT_EQ(completed(started).exit_status(), 1u);
    if (c.line.empty()) {
      bool error_logged = false;
      for (const auto& line : logs_.lines()) {
        error_logged |=
            line.level == Level::Error &&
            line.message.starts_with("exit monitor: write termination log to " + root.native() + "/" + c.path + ": ");
      }
      EXPECT_TRUE(error_logged);
    } else {
      EXPECT_TRUE(logged(Level::Info, c.line));
      EXPECT_EQ(read_file(root / c.path), "done\n");
    }
  }
  EXPECT_EQ(exits().size(), 2u);
  const auto calls = agent_calls("ReadTerminationLog");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["timeout_ns"], 5'000'000'000LL);
}

TEST_F(ExitMonitor, TheTerminationLogCopyIsBlockingPoolWork) {
  std::filesystem::create_directories(dir_);  // the pod's own directory is kubelet's, never made here
  // "done\n" in protobuf JSON's base64.
  run_guest(R"({"Wait": {"reply": {"exit_status": 0}}, "ReadTerminationLog": {"reply": {"content": "ZG9uZQo="}}})");
  // The pool's one thread stays busy until the gate opens.
  std::promise<void> gate;
  auto busy = [opened = gate.get_future().share()] { opened.wait(); };
  boost::asio::co_spawn(io_, pool_.run(std::move(busy)), boost::asio::detached);
  auto started = prepare(TaskKey("c1", ""));
  started.handoff->termination_log.emplace(target("0.log"));
  std::move(started.start_published).send({});
  launch(started);

  run_until([&] { return agent_calls("ReadTerminationLog").size() == 1; });
  io_.run_for(300ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "0.log"));
  gate.set_value();
  completed(started);
  EXPECT_EQ(read_file(dir_ / "0.log"), "done\n");
}

TEST_F(ExitMonitor, TerminationLogAFifoInTheFilesPlaceIsRefusedWithoutWaitingForAReader) {
  std::filesystem::create_directories(dir_);
  const auto fifo = dir_ / "0.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto writing = std::async(std::launch::async, [&] { return write_termination_log(target("0.log"), "x"); });
  platform::fs::UniqueFd reader;
  if (writing.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the write waits for a reader of the FIFO";
    reader = platform::fs::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_FALSE(writing.get());
}

TEST_F(ExitMonitor, AnEmptyTerminationLogLeavesTheHostFileAlone) {
  run_guest(R"({"Wait": {"reply": {"exit_status": 0}}, "ReadTerminationLog": {"reply": {"content": ""}}})");
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ / "0.log") << "an older log"; }
  auto started = prepare(TaskKey("c1", ""));
  started.handoff->termination_log.emplace(target("0.log"));
  std::move(started.start_published).send({});
  launch(started);
  completed(started);
  EXPECT_EQ(agent_calls("ReadTerminationLog").size(), 1u);
  EXPECT_EQ(read_file(dir_ / "0.log"), "an older log");
}

TEST_F(ExitMonitor, AContainerKilledWith137HasItsOomKillPublishedBeforeItsExit) {
  // Each Wait is held until the test releases it with the case's status.
  run_guest(R"({"Wait": {"do": "hold"},
    "Stats": [{"match": {"id": "c1"}, "reply": {"stats": {"@type": "type.googleapis.com/io.containerd.cgroups.v2.Metrics",
                                                          "memory_events": {"oom_kill": 2}}}},
              {"match": {"id": "c2"}, "error": {"code": "NOT_FOUND", "message": "gone"}}]})");
  (**shim_->events.oom_counts->try_lock())["c1"] = 1;
  struct Case {
    TaskKey key;
    std::uint32_t status;
    std::vector<std::string> topics;
    Level level;
    std::string line;  // none: no OOM check
  };
  const auto bad_id = shared_types::ContainerId::parse("c 3").error().to_string();
  const Case cases[] = {
      {TaskKey("c1", ""),
       137,
       {"/tasks/oom", "/tasks/exit"},
       Level::Info,
       "OOM event for container c1 (from exit monitor, oom_kill=2)"},
      {TaskKey("c1", ""),
       137,
       {"/tasks/exit"},
       Level::Info,
       "OOM event for container c1 already published (oom_kill=2)"},
      {TaskKey("c2", ""), 137, {"/tasks/exit"}, Level::Warn, "skipping OOM check for c2"},
      {TaskKey("c 3", ""), 137, {"/tasks/exit"}, Level::Warn, "exit monitor: skipping OOM check for c 3: " + bad_id},
      {TaskKey("c1", "e1"), 137, {"/tasks/exit"}, Level::Info, ""},
      {TaskKey("c1", ""), 1, {"/tasks/exit"}, Level::Info, ""},
  };
  std::size_t published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.display() + " " + std::to_string(c.status));
    const auto stats_before = agent_calls("Stats").size();
    auto started = prepare(c.key);
    std::move(started.start_published).send({});
    launch(started);
    agent_->control({{"method", "Wait"},
                     {"match", {{"id", c.key.id}, {"exec_id", c.key.exec}}},
                     {"reply", {{"exit_status", c.status}}}});
    EXPECT_EQ(completed(started).exit_status(), c.status);
    const auto events = exits();
    std::vector<std::string> topics;
    for (std::size_t i = published; i < events.size(); ++i) topics.push_back(events[i].first);
    published = events.size();
    EXPECT_EQ(topics, c.topics);
    if (c.line.empty()) {
      EXPECT_EQ(agent_calls("Stats").size(), stats_before);
    } else {
      EXPECT_TRUE(logged(c.level, c.line));
    }
  }
  EXPECT_EQ((**shim_->events.oom_counts->try_lock()).at("c1"), 2u);
}

TEST_F(ExitMonitor, TerminationLogKeepsTheLast4096BytesInANewFileWithTheShimsOwnerAndMissingParents) {
  std::filesystem::create_directories(dir_);  // the pod's own directory is kubelet's, never made here
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
  auto written = write_termination_log(target("a/b/0.log"), termination_log_tail(content));
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, 4096u);
  EXPECT_EQ(read_file(dir_ / "a/b/0.log"), content.substr(10000 - 4096));
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "a/b/0.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
  EXPECT_EQ(status.st_gid, ::getegid());
  for (const auto* parent : {"a", "a/b"}) {
    ASSERT_EQ(::stat((dir_ / parent).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u) << parent;
  }
  EXPECT_EQ(termination_log_tail(std::string(100, 'x')).size(), 100u);
}

TEST_F(ExitMonitor, TerminationLogAnExistingFileKeepsItsOwnerAndMode) {
  std::filesystem::create_directories(dir_);
  { std::ofstream(dir_ / "0.log") << "an older and longer log"; }
  ASSERT_EQ(::chown((dir_ / "0.log").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod((dir_ / "0.log").c_str(), 0600), 0);
  ASSERT_TRUE(write_termination_log(target("0.log"), "new"));
  EXPECT_EQ(read_file(dir_ / "0.log"), "new");
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "0.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 1000u);
  EXPECT_EQ(status.st_gid, 1000u);
}

TEST_F(ExitMonitor, TerminationLogASymbolicLinkAnywhereOnThePathIsRefused) {
  const auto outside = host_.paths()("/outside");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(dir_ / "d");
  std::filesystem::create_symlink(outside, dir_ / "up");
  std::filesystem::create_symlink(outside / "f", dir_ / "d/file");
  for (const auto* path : {"up/0.log", "up/new/0.log", "d/file"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(write_termination_log(target(path), "x"));
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

}  // namespace
}  // namespace kelvo::shim::service::task
