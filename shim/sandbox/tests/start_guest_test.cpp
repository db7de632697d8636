#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fakes/instance_metadata/testing/metadata_client.hpp"
#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "shim/sandbox/guest_start.hpp"
#include "shim/sandbox/sandbox_status.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"
#include "shim/state/state_file.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;
namespace sandbox_api = protocol::sandbox_api;
using namespace std::chrono_literals;
using platform::log::Level;

class StartSandboxGuest : public StartFixture {
 protected:
  // The guest agent service's calls, without the health monitor's.
  std::vector<nlohmann::json> agent_service_calls() const {
    std::vector<nlohmann::json> calls;
    for (auto& call : agent_calls()) {
      // The record file grows over the whole test, so after several starts this returns the calls
      // of all of them.
      if (call["service"] == "qiz.sandboxruntime.Agent") calls.push_back(call);
    }
    return calls;
  }

  // Ends the background tasks (the health monitor takes the state lock now and then) before a look at the state.
  void settle() {
    // Cancelling only makes the waiting tasks ready; poll() then lets them finish. restart() comes
    // between because an io_context that has stopped or run out of work would return from poll()
    // at once. Without this, try_lock() could find the lock taken and give nothing to dereference.
    shim_->signals.shutdown.cancel();
    io_.restart();
    io_.poll();
  }
  // Throws std::bad_variant_access when the state is not Running, so a call is also a check. The
  // reference is used after the temporary lock is gone, which is why settle() must first end the
  // tasks that could change the state.
  Running& running() {
    settle();
    return std::get<Running>(**shim_->state->try_lock());
  }

  // Puts the Created state in place directly, without a CreateSandbox call, replacing any earlier
  // state together with its failed_start.
  void create_with(const std::map<std::string, std::string>& annotations, bool network_isolated = false,
                   bool confidential = false) {
    auto sandbox = created_sandbox(network_isolated);
    sandbox.confidential = confidential;
    sandbox.policy = "package pod\ndefault allow := true\n";
    for (const auto& [key, value] : annotations) (*sandbox.config.mutable_annotations())[key] = value;
    set_state(Created{std::move(sandbox)});
  }

  // An error comes back as its text, so a failed status call shows up in the caller's comparison
  // instead of dereferencing an empty result.
  std::string status_state() {
    containerd::runtime::sandbox::v1::SandboxStatusRequest request;
    request.set_sandbox_id(kId);
    auto status = drive(sandbox_status(*shim_, request));
    return status ? status->state() : status.error().text();
  }
};

TEST_F(StartSandboxGuest, CallsTheAgentInOrderAndStoresTheRunningRecord) {
  create_with({{"kelvo-sandbox.io/boot-diagnostics", "systemd"}});
  // GetBootTimings has an empty blame here, which must produce no boot-blame line. Methods the
  // script leaves out still let the start succeed.
  auto agent = start_agent(R"({
    "SetSandboxPolicy": {"reply": {"module_id": "ksd\u001b0", "pcrs": [{"index": 11, "value": "AQL/", "locked": true}],
                                   "measurement": {"pcr": 11, "data": "AA==", "predicted": "AQ==", "actual": "Ag=="}}},
    "GetBootTimings": {"reply": {"agent_start_since_boot_ms": 900, "kernel_ms": 300, "userspace_ms": 600,
                                 "critical_chain": "a.service @1s\nb.target", "blame": ""}}
  })");

  const auto reply = start();

  ASSERT_TRUE(reply) << reply.error().to_string();
  const auto calls = agent_service_calls();
  std::vector<std::string> methods;
  for (const auto& call : calls) methods.push_back(call["method"]);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"SetSandboxPolicy", "StreamAgentLogs", "SetupSandbox", "GetBootTimings"}));
  // Fatal on purpose: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(calls.size(), 4u);
  // start() passes a zero timeout, so the limits seen here are the shim's own for each call: 30 s
  // for the policy, 60 s for the set-up and 5 s for the boot timings.
  EXPECT_EQ(calls[0]["timeout_ns"], 30'000'000'000);
  EXPECT_EQ(calls[0]["request"]["policy"], "package pod\ndefault allow := true\n");
  EXPECT_EQ(calls[2]["timeout_ns"], 60'000'000'000);
  EXPECT_EQ(calls[2]["request"]["interface_name"], "eth0");
  EXPECT_EQ(calls[3]["timeout_ns"], 5'000'000'000);
  EXPECT_EQ(calls[3]["request"], nlohmann::json::parse(R"({"timings": true, "journal": false, "analysis": true})"));

  // Byte fields of the script are expected in hex, and the escape character in module_id as
  // U+FFFD, so no control character gets into the log. The critical chain keeps its line breaks,
  // each line indented.
  for (const auto& text : {
           std::string("StartSandbox: KSD module=ksd\uFFFD0"),
           std::string("StartSandbox: PCR[11] locked 0102ff"),
           std::string("StartSandbox: measurement PCR[11] data=00 predicted=01 actual=02"),
           std::string("StartSandbox: sandbox policy set"),
           std::string("Guest sandbox configured"),
           fmt::format("boot-timings: sandbox_id={} agent_start_since_boot_ms=900 service_ready_since_boot_ms=0 "
                       "serving_since_boot_ms=0 kernel_ms=300 userspace_ms=600",
                       kId.substr(0, 12)),
           fmt::format("boot-critical-chain: sandbox_id={}\n  a.service @1s\n  b.target", kId.substr(0, 12)),
           std::string("Port-forward proxy started"),
       }) {
    EXPECT_EQ(count(text), 1u) << text;
  }
  EXPECT_EQ(count("boot-blame"), 0u);
  EXPECT_EQ(network_->take_events(), std::vector<std::string>{fmt::format("portforward {}", kNetns)});
  // The host watcher gets the VM monitor's pid. The fixture reports the test's own process as the
  // monitor, a live one, so the sandbox also counts as ready below.
  EXPECT_EQ(oom_watchers_->started(),
            (std::vector<std::string>{fmt::format("guest {} oom", kId), fmt::format("host {} {}", kId, ::getpid())}));
  EXPECT_EQ(shim_->host.throttle->limiter_names(), std::vector<std::string>{"oom"});

  // The reply's pid is the VM monitor's, its time the one SandboxStatus reports.
  EXPECT_EQ(reply->pid(), static_cast<std::uint32_t>(::getpid()));
  containerd::runtime::sandbox::v1::SandboxStatusRequest request;
  request.set_sandbox_id(kId);
  const auto status = drive(sandbox_status(*shim_, request));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state(), "SANDBOX_READY");
  EXPECT_EQ(status->created_at().seconds(), reply->created_at().seconds());
  EXPECT_EQ(status->created_at().nanos(), reply->created_at().nanos());

  // Read last, because running() cancels the shutdown signal and ends the background tasks, while
  // the status above is wanted from a shim still at work.
  auto& record = running();
  EXPECT_EQ(record.sandbox.policy, "package pod\ndefault allow := true\n");
  ASSERT_TRUE(record.network);
  EXPECT_EQ(record.network->network.tap_name, "tap-01234567");
  EXPECT_TRUE(record.port_forward);
  EXPECT_TRUE(record.drive_pool);
  EXPECT_TRUE(record.container_ids.empty());
  EXPECT_FALSE(record.region);
  EXPECT_FALSE(record.zone_id);
}

TEST_F(StartSandboxGuest, BootDiagnosticsAskForWhatTheAnnotationAndModeAllow) {
  struct Case {
    std::optional<std::string> value;
    bool confidential;
    std::optional<std::string> request;  // none: no GetBootTimings call
  };
  // The value is matched with its case, so "SYSTEMD" asks for nothing. Only "all" adds the
  // journal, and a confidential sandbox is left with the timings whatever the value: "all" gives
  // all three flags normally, but only timings when confidential.
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"SYSTEMD", false, std::nullopt},
      {"systemd", false, R"({"timings": true, "journal": false, "analysis": true})"},
      {"true", true, R"({"timings": true, "journal": false, "analysis": false})"},
      {"all", false, R"({"timings": true, "journal": true, "analysis": true})"},
      {"all", true, R"({"timings": true, "journal": false, "analysis": false})"},
  };
  // The reply carries every text whatever was asked, so the checks below show that the shim logs
  // only what it requested. The agent's start time is nearly 28 hours after boot, far beyond what
  // the host has seen pass.
  auto agent = start_agent(R"({"GetBootTimings": {"reply": {"agent_start_since_boot_ms": 99999999,
                                "critical_chain": "chain", "blame": "blame", "journal": "journal"}}})");
  for (const auto& test : cases) {
    const std::string label = test.value.value_or("-") + (test.confidential ? " confidential" : "");
    std::map<std::string, std::string> annotations;
    if (test.value) annotations["kelvo-sandbox.io/boot-diagnostics"] = *test.value;
    // The previous case's health monitor may still hold the lock that create_with() takes with
    // try_lock().
    settle();
    create_with(annotations, true, test.confidential);
    // Marks where this case's calls begin, as the agent and its record are shared by all cases.
    const auto before = agent_service_calls().size();
    // A capture for each case, so that lines of an earlier case cannot satisfy the checks.
    platform::testing::LogCapture logs("info");
    ASSERT_TRUE(start()) << label;
    std::optional<nlohmann::json> asked;
    const auto calls = agent_service_calls();
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i]["method"] == "GetBootTimings") asked = calls[i]["request"];
    }
    EXPECT_EQ(asked, test.request ? std::optional(nlohmann::json::parse(*test.request)) : std::nullopt) << label;
    if (!test.request) continue;
    // The guest's clock is ahead of the host's: no negative time.
    EXPECT_TRUE(logs.contains("sandbox_agent_start_to_ready_ms=0 ")) << label;
    const bool analysis = !test.confidential;
    EXPECT_EQ(logs.contains("boot-critical-chain: "), analysis) << label;
    EXPECT_EQ(logs.contains("boot-blame: "), analysis) << label;
    EXPECT_EQ(logs.contains("boot-journal: "), *test.value == "all" && analysis) << label;
  }
}

TEST_F(StartSandboxGuest, ASetupSandboxThatHangsFailsAfterSixtySecondsAndStaysCreated) {
  create();
  auto agent = start_agent(R"({"SetupSandbox": {"do": "hang"}})");
  // The call goes out after the policy line and before the stand-in records it,
  // which it does a little later: the two moments bracket its timer's start.
  auto before_call = clock_.now();
  std::optional<platform::async::TimePoint> recorded;
  // Runs before each clock step. before_call follows the clock until the policy line appears and
  // then stays, so it is no later than the call's start; recorded is set once, at the first step
  // that finds the call on record, so it is no earlier.
  auto note_call = [&] {
    if (!logs_.contains("StartSandbox: sandbox policy set")) before_call = clock_.now();
    if (recorded) return;
    for (const auto& call : agent_service_calls()) {
      if (call["method"] == "SetupSandbox") recorded = clock_.now();
    }
  };

  const auto reply = start(0ns, 100ms, note_call);

  ASSERT_TRUE(recorded);
  // Measured from the early mark, the full 60 s must have passed. Measured from the late one, less
  // than 61 s may have, which leaves room for the 100 ms steps.
  EXPECT_GE(clock_.now() - before_call, 60s);
  EXPECT_LT(clock_.now() - *recorded, 61s);
  ASSERT_FALSE(reply);
  const auto status = reply.error().to_ttrpc().to_string();
  EXPECT_TRUE(status.starts_with("ttrpc err: Other: guest sandbox setup failed: ttrpc err: timed out after "))
      << status;
  EXPECT_EQ(count("Failed to setup sandbox in guest: ttrpc err: timed out after "), 1u);
  // What was started stays on record for StopSandbox and the shim's end.
  settle();
  const auto& failed = created().failed_start;
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->network);
  EXPECT_TRUE(failed->task);
  // The watchers belong to a start that got through the guest set-up, so a failure there leaves
  // none behind.
  EXPECT_TRUE(oom_watchers_->started().empty());
}

TEST_F(StartSandboxGuest, BadRequestsFailBeforeAnyAgentCall) {
  // Gives pod-1 a kubelet emptyDir on the fake host; the uid set in the loop ties the sandbox to
  // it. It is there for both cases, but only the first also has task volumes and so conflicts.
  fs::create_directories(dir_ / "var/lib/kubelet/pods/pod-1/volumes/kubernetes.io~empty-dir/cache");
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"rnq.io/task-volumes", R"([{"name": "t", "guest_path": "/t"}])"}},
       "StartSandbox: sandbox has both kubelet emptyDir and RNQ task volumes"},
      {{{"kelvo-sandbox.io/guest-netns", "yes"}},
       "StartSandbox: invalid kelvo-sandbox.io/guest-netns annotation \"yes\", expected \"true\" or \"false\""},
  };
  auto agent = start_agent();
  for (const auto& [annotations, error] : cases) {
    settle();
    create_with(annotations);
    created().sandbox.config.mutable_metadata()->set_uid("pod-1");
    const auto reply = start();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), SandboxError::other(error));
    // Waits for the lock instead of trying it, since no settle() has run after this start. The
    // guard goes at the end of the iteration, before the next case needs the lock.
    auto state = drive(shim_->state->lock());
    const auto& left = std::get<Created>(*state).failed_start;
    // The host half was already done when the request was refused, so its network and task must be
    // on record for a later teardown.
    EXPECT_TRUE(left && left->network && left->task);
  }
  EXPECT_TRUE(agent_service_calls().empty());
}

TEST_F(StartSandboxGuest, AMonitorAlreadyGoneLeavesARunningSandboxThatIsNotReady) {
  // Reaping the child frees its pid; unreaped it would remain as a zombie and still count as an
  // existing process. _exit() keeps the child from running the test program's exit handlers.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  backend_->started.pid = static_cast<std::uint32_t>(child);
  create();
  auto agent = start_agent();

  const auto reply = start();

  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->pid(), static_cast<std::uint32_t>(child));
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());
  bool warned = false;
  for (const auto& line : lines(Level::Warn)) {
    warned |= line.message == fmt::format("VM process {} already exited", child) &&
              line.target == "kelvo_sandbox_shim::vm_watcher";
  }
  EXPECT_TRUE(warned) << ::testing::PrintToString(texts(Level::Warn));
  // Readiness is separate from the stored state: the status says not ready, yet the record below
  // is still Running.
  EXPECT_EQ(status_state(), "SANDBOX_NOTREADY");
  EXPECT_NO_THROW(running());
}

TEST_F(StartSandboxGuest, NetworkIsolatedSkipsPlacementAndPortForwardingButStartsTheWatchers) {
  create(true);
  auto agent = start_agent();

  ASSERT_TRUE(start());

  EXPECT_EQ(count("StartSandbox: network_isolated=true, skipping host placement fetch"), 1u);
  EXPECT_TRUE(network_->take_events().empty());
  EXPECT_FALSE(running().port_forward);
  EXPECT_FALSE(running().network);
  // The guest and the host watcher; isolation leaves out only the network parts.
  EXPECT_EQ(oom_watchers_->started().size(), 2u);
}

TEST_F(StartSandboxGuest, TheRunningRecordCarriesWhatCreateReadsOfThePod) {
  auto sandbox = created_sandbox(true);
  sandbox.confidential = true;
  sandbox.policy = "package pod\ndefault allow := true\n";
  auto* namespaces = sandbox.config.mutable_linux()->mutable_security_context()->mutable_namespace_options();
  // Two different modes, neither of them the default POD, so swapped or unset fields would show.
  namespaces->set_pid(runtime::v1::NODE);
  namespaces->set_ipc(runtime::v1::CONTAINER);
  set_state(Created{std::move(sandbox)});
  auto agent = start_agent();

  ASSERT_TRUE(start());

  EXPECT_EQ(running().pid_mode, runtime::v1::NODE);
  EXPECT_EQ(running().ipc_mode, runtime::v1::CONTAINER);
  EXPECT_TRUE(running().confidential);
}

TEST_F(StartSandboxGuest, APortForwardThatDoesNotStartLeavesTheSandboxRunning) {
  create();
  // Makes the fake networking refuse the proxy. The start must log this once and succeed with
  // port_forward left empty.
  network_->port_forward_error = platform::Error("portforward: pod has neither IPv4 nor IPv6 address");
  auto agent = start_agent();

  ASSERT_TRUE(start());

  EXPECT_EQ(count("Failed to start port-forward proxy: portforward: pod has neither IPv4 nor IPv6 address"), 1u);
  EXPECT_FALSE(running().port_forward);
}

TEST_F(StartSandboxGuest, PlacementComesFromTheMetadataStandIn) {
  // The zone id is served as invalid UTF-8 while the region is fine, so the test shows that one
  // unusable value does not cost the other.
  auto metadata = fakes::instance_metadata::testing::MetadataProcess::start(io_, dir_, R"({
    "documents": {"/latest/meta-data/placement/region": "xx-north-7",
                  "/latest/meta-data/placement/availability-zone-id": "xxn7-az1"},
    "faults": {"/latest/meta-data/placement/availability-zone-id": {"invalid_utf8": true}}})");
  instance_metadata_ = fakes::instance_metadata::testing::metadata_client_of(metadata.endpoint());
  // The metadata factory is read only when a shim is built, so the fixture's first shim has to be
  // replaced. This must come before create(), whose state would otherwise go with the old shim.
  make_shim(config::RuntimeConfig{}, true);
  create();
  auto agent = start_agent();
  real_pause_ = 1ms;

  ASSERT_TRUE(start());

  EXPECT_EQ(running().region, "xx-north-7");
  EXPECT_FALSE(running().zone_id);
  EXPECT_EQ(count("Host OPMS /latest/meta-data/placement/region=xx-north-7"), 1u);
}

TEST_F(StartSandboxGuest, ARetryAfterAFailedGuestSetUpTearsDownFirstAndKeepsTheShimAddress) {
  ASSERT_TRUE(state::write_state_file(tree_.paths(), kId, "address", "unix:///run/shim.sock"));
  create();
  // A list answers successive calls in turn: the first SetupSandbox fails, the second succeeds.
  auto agent = start_agent(R"({"SetupSandbox": [{"error": {"code": "INTERNAL", "message": "no"}}, {}]})");

  const auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("guest sandbox setup failed: ", 0), 0u) << failed.error().text();
  ASSERT_TRUE(start());

  // The failed start leaves its VM in place and the retry stops it before launching another, hence
  // one stop for two launches. That teardown must spare the address file written above.
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_EQ(backend_->launches.size(), 2u);
  EXPECT_EQ(state_file("address"), "unix:///run/shim.sock");
}

// The same fixture under its own suite name. Records are relayed in the background and may arrive
// after start() returns, so these tests run on until the last record's line appears.
class AgentLogRelay : public StartSandboxGuest {};

TEST_F(AgentLogRelay, RecordsAreLoggedOnOneLineAtTheirLevel) {
  create(true);
  auto agent = start_agent(R"({"StreamAgentLogs": {"reply": [
    {"level": "warn", "message": "lower-case warn"},
    {"level": "WARN", "message": "upper-case warn"},
    {"level": "ERROR", "message": "red\u001b[31m\nnext line"},
    {"level": "", "message": "last"}]}})");

  ASSERT_TRUE(start());
  run_until([&] { return count("[agent] last") == 1; });

  // Only the upper-case names select a level here; "warn" and the empty level fall back to Info.
  // The escape character and the line break each become U+FFFD, which keeps a record on one line.
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Info, "[agent] lower-case warn"},
      {Level::Warn, "[agent] upper-case warn"},
      {Level::Error, "[agent] red\uFFFD[31m\uFFFDnext line"},
      {Level::Info, "[agent] last"},
  };
  std::vector<std::pair<Level, std::string>> relayed;
  for (const auto& line : logs_.lines()) {
    if (line.message.starts_with("[agent] ")) {
      relayed.emplace_back(line.level, line.message);
      EXPECT_EQ(line.target, "kelvo_sandbox_shim::shim");
    }
  }
  EXPECT_EQ(relayed, expected);
}

TEST_F(AgentLogRelay, RecordsTheLimiterRefusesAreOnlyCounted) {
  auto sandbox = created_sandbox(true);
  sandbox.log_limiter = throttle::new_log_limiter(*shim_->host.throttle, 10, clock_);
  // Taken before the sandbox is moved into the state, so the counters can still be read at the
  // end.
  const auto stats = sandbox.log_limiter->stats;
  set_state(Created{std::move(sandbox)});
  // With a limit of 10, the first message takes 5 bytes, the second needs 19 and is refused, and
  // the third's 3 bytes still fit, as a refused record uses up nothing.
  auto agent = start_agent(R"({"StreamAgentLogs": {"reply": [
    {"level": "INFO", "message": "12345"},
    {"level": "INFO", "message": "far too long for it"},
    {"level": "INFO", "message": "abc"}]}})");

  ASSERT_TRUE(start());
  // This record follows the refused one, so once it is logged the absence checked below is not
  // just a matter of looking too early.
  run_until([&] { return count("[agent] abc") == 1; });

  EXPECT_EQ(count("[agent] 12345"), 1u);
  EXPECT_EQ(count("far too long"), 0u);
  EXPECT_EQ(stats->dropped.load(), 1u);
  // Only the message's own 19 bytes count, without the "[agent] " prefix.
  EXPECT_EQ(stats->dropped_bytes.load(), 19u);
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
