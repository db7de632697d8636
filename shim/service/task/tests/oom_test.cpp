// The host and guest OOM watchers and the record they share with the exit monitor.
#include "shim/service/task/oom.hpp"

#include "containerd/events/task.pb.h"
#include "platform/async/spawn.hpp"
#include "shared-types/container_id.hpp"
#include "shim/service/task/tests/service_fixture.hpp"

namespace kelvo::shim::service::task {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;

constexpr std::uint32_t kVmPid = 77;
// Stats of c1 report one OOM kill; those of c2 are gone with the container.
constexpr auto kGuestStats = R"({
  "Stats": [{"match": {"id": "c1"}, "reply": {"stats": {"@type": "type.googleapis.com/io.containerd.cgroups.v2.Metrics",
                                                        "memory_events": {"oom_kill": 1}}}},
            {"match": {"id": "c2"}, "error": {"code": "NOT_FOUND", "message": "no such container"}}],
  "WatchOomEvents": {"do": "hold"}})";

class OomWatch : public testing::ServiceFixture {
 protected:
  // The container ids of the "/tasks/oom" events published so far.
  std::vector<std::string> oom_events() const {
    std::vector<std::string> ids;
    for (const auto& record : events_records()) {
      if (record["topic"] != "/tasks/oom") continue;
      containerd::events::TaskOOM event;
      EXPECT_TRUE(event.ParseFromString(testing::event_bytes(record)));
      ids.push_back(event.container_id());
    }
    return ids;
  }

  sandbox::SandboxEvents record() const { return shim_->events; }
  std::map<std::string, std::uint64_t> published() const { return **shim_->events.oom_counts->try_lock(); }

  HostOomWatch host_watch() const {
    return HostOomWatch(shim_->sandbox_id.full(), shim_->events.namespace_name, shim_->events.publisher, kVmPid,
                        host_.paths());
  }

  // The guest watcher over the running sandbox, with c1 and c2 in it.
  GuestOomWatch guest_watch() {
    auto& running = std::get<sandbox::Running>(**shim_->state->try_lock());
    running.container_ids = {"c1", "c2"};
    return GuestOomWatch(running.agent, running.task, shim_->state, record(), throttle_, shim_->signals.guest_dead);
  }

  void emit(const std::string& container_id) {
    const nlohmann::json item = {{"container_id", container_id}};
    agent_->control({{"method", "WatchOomEvents"}, {"reply", nlohmann::json::array({item})}});
  }

  std::size_t log_count() const { return logs_.lines().size(); }

  throttle::Limiter throttle_ = throttle::new_oom_throttle(*shim_->host.throttle, clock_);
  platform::async::CancellationToken stop_;
};

TEST_F(OomWatch, HostWatcherPublishesEachRiseOfTheVmMonitorsCountAgainstTheSandbox) {
  start_events();
  // A cgroup v1 host: the first line is not the unified hierarchy's.
  host_.holds(fmt::format("/proc/{}/cgroup", kVmPid), "9:name=systemd:/\n0::/kelvo.slice/vm\n");
  const auto events_file = "/sys/fs/cgroup/memory.events";
  host_.holds(events_file, "low 0\nhigh 0\nmax 0\noom 0\n");
  auto watcher = platform::async::spawn(io_.get_executor(), stop_, "host oom",
                                        [watch = host_watch()]() { return watch_host_oom(watch); });
  platform::testing::drain(io_);

  host_.holds(events_file, "oom 1\noom_kill 1\n");
  run_until([&] { return oom_events().size() == 1; });
  // The same count, a lower one and the same again publish nothing.
  for (const auto* count : {"1", "0", "1"}) {
    host_.holds(events_file, fmt::format("oom_kill {}\n", count));
    platform::testing::drain(io_);
  }
  host_.holds(events_file, "oom_kill 2\n");
  run_until([&] { return oom_events().size() == 2; });
  EXPECT_EQ(oom_events(), (std::vector<std::string>{"0123456789abcdef", "0123456789abcdef"}));
  EXPECT_TRUE(logged(Level::Info, "host OOM detected for container 0123456789abcdef"));
  EXPECT_TRUE(published().empty());  // host events bypass the record
  EXPECT_FALSE(watcher.finished());
  stop_.cancel();
  run(watcher.join());
}

TEST_F(OomWatch, HostWatcherEndsWithOneLineAtItsFirstError) {
  struct Case {
    std::string cgroup;  // none: no /proc record
    std::string error;
  };
  const Case cases[] = {
      {"", "No such file or directory (os error 2)"},
      {"0::/../vm\n", "cgroup path contains traversal: ../vm"},
      {"0::/kelvo.slice/vm\n", "No such file or directory (os error 2)"},  // no memory.events
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroup);
    if (!c.cgroup.empty()) host_.holds(fmt::format("/proc/{}/cgroup", kVmPid), c.cgroup);
    run(watch_host_oom(host_watch()));
    EXPECT_TRUE(logged(Level::Info, fmt::format("host OOM watcher exiting for pid {}: {}", kVmPid, c.error)));
  }
}

TEST_F(OomWatch, GuestEventsArePublishedOncePerCountWithinTheRateLimit) {
  start_events();
  run_sandbox(kGuestStats);
  auto watch = guest_watch();
  // The exit monitor saw c1's kill first.
  run(attribute_oom_kill_at_exit(record(), watch.task, "c1"));
  EXPECT_TRUE(logged(Level::Info, "OOM event for container c1 (from exit monitor, oom_kill=1)"));
  auto watcher =
      platform::async::spawn(io_.get_executor(), stop_, "guest oom", [watch]() { return watch_oom_events(watch); });

  struct Case {
    std::chrono::seconds after;
    std::string container_id;
    Level level;
    std::string line;
  };
  const auto bad_id = shared_types::ContainerId::parse("c 1").error().to_string();
  const Case cases[] = {
      {0s, "c1", Level::Info, "OOM event for container c1 already published by exit monitor"},
      {1s, "c2", Level::Warn, "failure handling guest OOM event: dropping OOM event due to rate limit"},
      {1s, "c9", Level::Warn, "failure handling guest OOM event: container c9 is not a container in this sandbox"},
      {2s, "c 1", Level::Warn, "failure handling guest OOM event: " + bad_id},
      // No count from the guest: one more than the last published, 0.
      {2s, "c2", Level::Info, "OOM event for container c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clock_.advance(c.after);
    emit(c.container_id);
    run_until([&] { return logged(c.level, c.line); });
  }
  EXPECT_TRUE(
      logged(Level::Warn, "stats for c2 unavailable: rpc status: code: NOT_FOUND message: \"no such container\""));
  EXPECT_EQ(oom_events(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(published(), (std::map<std::string, std::uint64_t>{{"c1", 1}, {"c2", 1}}));
  EXPECT_EQ(throttle_.stats->dropped.load(), 1u);
  EXPECT_EQ(throttle_.stats->dropped_bytes.load(), 1u);
  // Only admitted events ask the guest.
  EXPECT_EQ(agent_calls("Stats").size(), 3u);

  shim_->signals.guest_dead.cancel();
  run(watcher.join());
  EXPECT_TRUE(logged(Level::Info, "guest OOM watcher: guest dead, stopping"));
}

TEST_F(OomWatch, GuestWatcherEndsQuietlyWithItsStream) {
  start_events();
  run_sandbox(R"({"WatchOomEvents": {"reply": [{"container_id": "c1"}]}})");
  run(watch_oom_events(guest_watch()));
  // Stats without metrics: one more than the last published count.
  EXPECT_TRUE(logged(Level::Warn, "stats for c1 carry no memory.events"));
  EXPECT_TRUE(logged(Level::Info, "OOM event for container c1"));
  EXPECT_EQ(oom_events(), std::vector<std::string>{"c1"});
  EXPECT_FALSE(logged(Level::Info, "guest OOM watcher: guest dead, stopping"));
}

TEST_F(OomWatch, PublishesOnlyCountsAboveTheLastPublished) {
  struct Case {
    std::optional<std::uint64_t> before;
    std::optional<std::uint64_t> count;
    bool publishes;
    std::uint64_t after;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, 1},
      {3, std::nullopt, true, 4},
      {std::nullopt, 0, false, 0},
      {2, 2, false, 2},
      {2, 1, false, 2},
      {2, 5, true, 5},
  };
  start_events();
  std::size_t events = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.before.value_or(0), c.count.value_or(0)));
    (*shim_->events.oom_counts->try_lock())->clear();
    if (c.before) (**shim_->events.oom_counts->try_lock())["c1"] = *c.before;
    EXPECT_EQ(run(publish_oom_if_new(record(), "c1", c.count)), c.publishes);
    EXPECT_EQ(published().contains("c1") ? published().at("c1") : 0, c.after);
    events += c.publishes ? 1 : 0;
    EXPECT_EQ(oom_events().size(), events);
  }
}

TEST_F(OomWatch, AFailedPublishLeavesTheCountForTheNextAttempt) {
  start_events({"--fail-with", "UNAVAILABLE:events service down"});
  run_sandbox(kGuestStats);
  const auto task = std::get<sandbox::Running>(**shim_->state->try_lock()).task;
  EXPECT_FALSE(run(publish_oom_if_new(record(), "c1", 1)));
  EXPECT_TRUE(published().empty());
  bool failure_logged = false;
  for (const auto& line : logs_.lines()) {
    failure_logged |= line.level == Level::Error && line.message.starts_with("Failed to publish TaskOOM for c1: ") &&
                      line.message.find("events service down") != std::string::npos;
  }
  EXPECT_TRUE(failure_logged);
  run(attribute_oom_kill_at_exit(record(), task, "c1"));
  EXPECT_TRUE(logged(Level::Warn, "OOM kill of container c1 left unattributed (oom_kill=1)"));
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace kelvo::shim::service::task
