/*
 * Runs StartSandbox against fake network and VM backends and checks what each outcome leaves
 * behind: the answer, the ordered network events, the state directory, the logs and the shim's
 * state. Several tests script the guest agent to refuse the policy, so the whole host half runs
 * and the start still ends at a known point. After a failure the shim is back in Created, and
 * failed_start is set only when something is still left to undo; the next start undoes that first.
 * The last fixture goes through a real ttrpc connection, so that a caller can vanish halfway. Time
 * comes from the fixture's clock, which moves while a call is driven.
 */
#include "shim/sandbox/start_sandbox.hpp"

#include <algorithm>

#include <boost/asio/local/connect_pair.hpp>
#include <fmt/format.h>

#include "platform/ttrpc/server.hpp"
#include "shim/sandbox/sandbox_service.hpp"
#include "shim/sandbox/stop_sandbox.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"
#include "shim/sandbox/vmm_scope_slot.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;
namespace sandbox_api = protocol::sandbox_api;
using namespace std::chrono_literals;
using platform::log::Level;
using Reply = SandboxResult<sandbox_api::StartSandboxResponse>;

// The metadata as written before the network set-up runs. A pod without host veths keeps exactly
// this text; otherwise one hostveth line per limited interface is appended.
const std::string kMetadata = "netns=/var/run/netns/cni-1\ntap=tap-01234567";

class StartSandboxHost : public StartFixture {
 protected:
  // True only for a start that launched the VM, reached the agent and was then turned down over
  // the policy. A failure at an earlier step carries another prefix, so it can't pass for this
  // one.
  static bool guest_refused(const Reply& reply) {
    return !reply && reply.error().kind() == SandboxError::Kind::Other &&
           reply.error().text().starts_with("set sandbox policy failed: ") &&
           reply.error().text().find("policy refused") != std::string::npos;
  }

  // Flattens the reply into one string, so a failed comparison prints the whole error chain and an
  // unexpected success shows up as "ok".
  static std::string status_of(const Reply& reply) { return reply ? "ok" : reply.error().to_ttrpc().to_string(); }

  std::string install(std::string_view veth) const { return fmt::format("install {} 1000 {}", veth, kId); }
  // A failed start's clean-up: the pod interface stays for the next start.
  static std::string cleanup() { return fmt::format("cleanup tap-01234567 {} keeping eth0", kNetns); }
  // A stop's: the pod interface goes too.
  static std::string final_cleanup() { return fmt::format("cleanup tap-01234567 {}", kNetns); }
};

// Index order means the order in which the network reports the indexes, not sorted order: 9 comes
// before 7, so veth-b is installed, recorded and later listed ahead of veth-a.
TEST_F(StartSandboxHost, SetsUpTheNetworkInstallsLimitsInIndexOrderAndLaunchesTheVm) {
  create();
  network_->host_veth_indexes = {9, 7};
  network_->link_names = {{9, "veth-b"}, {7, "veth-a"}};
  // The agent is up before the start begins, so connecting needs no retry and the check for an
  // empty warning log can hold.
  auto agent = start_agent(std::string(kPolicyRefused));

  const auto reply = start();

  EXPECT_TRUE(guest_refused(reply)) << status_of(reply);
  const auto uid = shim_->host.uid_lease.uid();
  // The leased uid is expected in both owner positions of the set-up, so it is read from the lease
  // rather than written out.
  EXPECT_EQ(network_->setups,
            (std::vector<FakeNetworkState::Setup>{{"tap-01234567", std::string(kNetns), uid, uid, 50}}));
  // Taking the events also empties the list. Exactly two installs and no cleanup shows that a
  // refusal by the guest leaves the host network in place.
  EXPECT_EQ(network_->take_events(), (std::vector<std::string>{install("veth-b"), install("veth-a")}));
  EXPECT_EQ(state_file("metadata"), kMetadata + "\nhostveth=veth-b\nhostveth=veth-a");
  // A prefix test: find must return 0, so the file has to begin with the pid field, while the rest
  // of the record is left open. An absent file becomes an empty string, which gives npos and fails
  // the check without throwing.
  EXPECT_EQ(state_file("vm.pid").value_or("").find(fmt::format(R"({{"pid":{},)", ::getpid())), 0u);

  ASSERT_EQ(backend_->launches.size(), 1u);
  const auto& launch = backend_->launches[0];
  ASSERT_TRUE(launch.network);
  EXPECT_EQ(launch.network->host_dev_name, "tap-01234567");
  EXPECT_EQ(launch.network->guest_mac, (network::MacAddress{2, 66, 172, 17, 0, 5}));
  EXPECT_EQ(launch.netns_path, kNetns);
  EXPECT_EQ(launch.machine_size, (vm::MachineSize{2, 512}));
  EXPECT_EQ(launch.overlay_size_mib, 64u);
  // Each of the three limits sets one half and leaves the other at 0, with different numbers, so
  // swapping rx with tx or bandwidth with ops would show.
  EXPECT_EQ(std::pair(launch.rx_rate_limit.bandwidth, launch.rx_rate_limit.ops), std::pair(1000000ul, 0ul));
  EXPECT_EQ(std::pair(launch.tx_rate_limit.bandwidth, launch.tx_rate_limit.ops), std::pair(0ul, 2000ul));
  EXPECT_EQ(std::pair(launch.rootfs_rate_limit.bandwidth, launch.rootfs_rate_limit.ops), std::pair(0ul, 300ul));
  EXPECT_EQ(launch.integrity_mode, vm::IntegrityMode::None);
  EXPECT_EQ(launch.kernel_path, shim_->vm.launch_template.kernel_path);

  const auto pid = ::getpid();
  for (const auto& text : {
           fmt::format("StartSandbox: id={}", kId),
           fmt::format("StartSandbox: setting up network netns={}", kNetns),
           std::string("StartSandbox: network setup complete, tap=tap-01234567 mac=[2, 66, 172, 17, 0, 5]"),
           fmt::format("VM started: cid=3, pid={}, vsock_uds={}, vcpus=2 mem_mib=512", pid,
                       (dir_ / "vm.vsock").string()),
           fmt::format("device-map: sandbox={} tap=tap-01234567 cid=- gs_pid={}", kId, pid),
           std::string("Connected to agent over vsock"),
       }) {
    EXPECT_EQ(count(text), 1u) << text;
  }
  EXPECT_TRUE(lines(Level::Warn).empty()) << ::testing::PrintToString(texts(Level::Warn));

  // What the host half set up stays recorded until a stop or a retry undoes it.
  const auto& failed = created().failed_start;
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->network);
  EXPECT_EQ(failed->network->network.host_veths, (std::vector<std::string>{"veth-b", "veth-a"}));
  EXPECT_TRUE(failed->task);
}

TEST_F(StartSandboxHost, ANetworkIsolatedPodGetsNoNetworkPartAndNoMetadata) {
  // The sandbox is adjusted before it goes into the state. Being confidential is what turns the
  // expected integrity mode from None, as in the test above, into IntegrityMemory.
  set_state(Created{[&] {
    auto sandbox = created_sandbox(true);
    sandbox.confidential = true;
    return sandbox;
  }()});
  auto agent = start_agent(std::string(kPolicyRefused));

  EXPECT_TRUE(guest_refused(start()));

  EXPECT_TRUE(network_->setups.empty());
  EXPECT_TRUE(network_->take_events().empty());
  EXPECT_FALSE(state_file("metadata"));
  ASSERT_EQ(backend_->launches.size(), 1u);
  EXPECT_FALSE(backend_->launches[0].network);
  EXPECT_EQ(backend_->launches[0].integrity_mode, vm::IntegrityMode::IntegrityMemory);
  EXPECT_EQ(count("StartSandbox: network_isolated=true, skipping network setup"), 1u);
  EXPECT_EQ(count(fmt::format("device-map: sandbox={} tap=- cid=- gs_pid={}", kId, ::getpid())), 1u);
}

// The fake reports no host veth indexes unless a test sets them. That alone is no error: the start
// goes on, logs one info line and leaves the metadata without hostveth lines.
TEST_F(StartSandboxHost, APodInterfaceThatIsNoVethGetsNoLimits) {
  create();
  auto agent = start_agent(std::string(kPolicyRefused));

  start();

  EXPECT_TRUE(network_->take_events().empty());
  EXPECT_EQ(state_file("metadata"), kMetadata);
  const auto info =
      "eth0 is not a veth (confirmed via IFLA_INFO_KIND); conntrack limit not applicable (dedicated "
      "interface model)";
  // The loop below checks nothing if no line matches, so the count must be settled first.
  ASSERT_EQ(count(info), 1u);
  for (const auto& line : logs_.lines()) {
    if (line.message == info) {
      EXPECT_EQ(line.target, "kelvo_sandbox_shim::network");
    }
  }
}

TEST_F(StartSandboxHost, AFailedSecondInstallReleasesTheFirstCleansUpAndStaysCreated) {
  create();
  // Indexes without an entry in link_names get the name "veth" plus the index, hence veth0 and
  // veth1 in the events.
  network_->host_veth_indexes = {0, 1};
  network_->failing_install = 2;

  const auto reply = start();

  EXPECT_EQ(status_of(reply),
            "ttrpc err: Other: network setup failed: install conntrack limit for veth1: iptables refused");
  // The fake records an install even when it fails, so veth1 appears here, but only veth0 was
  // really installed and only it is released. The release comes before the general cleanup.
  EXPECT_EQ(network_->take_events(),
            (std::vector<std::string>{install("veth0"), install("veth1"), "release veth0", cleanup()}));
  EXPECT_TRUE(backend_->launches.empty());
  EXPECT_FALSE(state_file("metadata"));
  // The cleanup succeeded, so there is nothing for a retry to undo and no record is kept.
  EXPECT_FALSE(created().failed_start);
  const auto errors = lines(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].target, "kelvo_sandbox_shim::network");
  EXPECT_EQ(errors[0].message, "failed to install conntrack limit for veth1: iptables refused");
  EXPECT_EQ(errors[1].message, "Failed to setup network: install conntrack limit for veth1: iptables refused");
}

TEST_F(StartSandboxHost, NetworkFailuresAnswerWithTheirWholeChain) {
  struct Case {
    std::function<void(FakeNetworkState&)> inject;
    std::string status;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {[](FakeNetworkState& n) { n.setup_error = platform::Error("create TAP device", platform::Error("EBUSY")); },
       "ttrpc err: Other: network setup failed: create TAP device: EBUSY",
       {}},
      {[](FakeNetworkState& n) { n.setup_error = platform::Error("netns thread panicked"); },
       "ttrpc err: Other: network setup failed: netns thread panicked",
       {}},
      {[](FakeNetworkState& n) {
         // Index 4 is installed as veth4 before the name lookup for index 5 fails, so this case
         // also expects a release. The two cases above fail in the set-up itself, before any
         // install.
         n.host_veth_indexes = {4, 5};
         n.link_errors.emplace(5, platform::Error("interface not found: ifindex 5"));
       },
       "ttrpc err: Other: network setup failed: interface not found: ifindex 5",
       {fmt::format("install veth4 1000 {}", kId), "release veth4"}},
  };
  for (const auto& c : cases) {
    // The fake is shared by all cases, so what the previous case injected is cleared first.
    // link_errors is not cleared here; only the last case fills it.
    network_->setup_error.reset();
    network_->host_veth_indexes.clear();
    c.inject(*network_);
    create();
    EXPECT_EQ(status_of(start()), c.status);
    // Every case ends with the same cleanup, so the table lists just the events that precede it.
    auto events = c.events;
    events.push_back(cleanup());
    EXPECT_EQ(network_->take_events(), events) << c.status;
    EXPECT_FALSE(state_file("metadata")) << c.status;
    EXPECT_TRUE(backend_->launches.empty());
  }
}

TEST_F(StartSandboxHost, AFailedCleanUpKeepsTheMetadataAndARetryUndoesItFirst) {
  create();
  network_->setup_error = platform::Error("create TAP device");
  network_->cleanup_error = platform::Error("enter netns", platform::Error("ENOENT"));

  EXPECT_EQ(status_of(start()), "ttrpc err: Other: network setup failed: create TAP device");
  // With the cleanup failed, the metadata stays on disk and failed_start is set; after a
  // successful cleanup both would be gone. This pair is what the retry works from.
  EXPECT_EQ(state_file("metadata"), kMetadata);
  EXPECT_EQ(count("StartSandbox: failed to cleanup network: enter netns: ENOENT"), 1u);
  ASSERT_TRUE(created().failed_start);
  EXPECT_EQ(network_->take_events(), std::vector<std::string>{cleanup()});

  network_->setup_error.reset();
  network_->cleanup_error.reset();
  auto agent = start_agent(std::string(kPolicyRefused));
  EXPECT_TRUE(guest_refused(start()));
  // The retry's teardown came first: the old TAP went before the new set-up.
  EXPECT_EQ(network_->take_events(), std::vector<std::string>{cleanup()});
  // Both starts reached the set-up, but the first ended there, so the launch count below is 1.
  EXPECT_EQ(network_->setups.size(), 2u);
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_EQ(backend_->launches.size(), 1u);
  EXPECT_EQ(state_file("metadata"), kMetadata);
}

TEST_F(StartSandboxHost, TheMetadataIsOnDiskWhileTheSetUpRuns) {
  create();
  platform::async::CancellationToken gate;
  // Holds the fake set-up open until the gate is cancelled, which gives the test a moment to look
  // at the disk in the middle of a start.
  network_->setup_gate = gate;
  auto agent = start_agent();
  std::optional<std::string> seen;
  auto look = [&] {
    std::lock_guard lock(network_->mutex);
    if (network_->setup_waiting && !seen) {
      // Only the first look counts. An absent file is stored as an empty string, so the gate still
      // opens and the test fails on the comparison instead of hanging.
      seen = state_file("metadata").value_or("");
      gate.cancel();
    }
  };

  start(0ns, 10ms, look);

  EXPECT_EQ(seen, kMetadata);
}

TEST_F(StartSandboxHost, AFailedLaunchTearsDownAndAnswersByItsKind) {
  // Exhausted resources are answered as a failed precondition with the bare message; an API error
  // is answered as Other behind the "VM start failed: " prefix.
  const std::pair<vm::VmError, SandboxError> cases[] = {
      {vm::VmError::resource_exhausted("not enough free enclave memory"),
       SandboxError::failed_precondition("not enough free enclave memory")},
      {vm::VmError::api("PUT /boot-source: 400"),
       SandboxError::other("VM start failed: API request failed: PUT /boot-source: 400")},
  };
  for (const auto& [error, answer] : cases) {
    create();
    backend_->start_error = error;
    // Reset for each case, so the check for exactly one stop below doesn't add up over the cases.
    backend_->stops = 0;
    const auto reply = start();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), answer);
    EXPECT_EQ(backend_->stops, 1u);
    EXPECT_EQ(network_->take_events(), std::vector<std::string>{cleanup()});
    EXPECT_FALSE(fs::exists(state_dir()));
    EXPECT_FALSE(created().failed_start);
    EXPECT_EQ(count("Failed to start VM: " + error.to_string()), 1u);
  }
  EXPECT_EQ(lines(Level::Error)[0].target, "kelvo_sandbox_shim::shim");
}

TEST_F(StartSandboxHost, TheDrivePoolTakesTheDeviceLimitUpToTen) {
  // The result is the smaller of the limit and 10: 12 gives 10, 4 gives 4, and 0 gives an empty
  // pool. Only limits below 10 warn, so the two warnings come from 4 and 0.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{4, 4}, {10, 10}, {12, 10}, {0, 0}};
  for (const auto& [limit, slots] : cases) EXPECT_EQ(drive_pool_slots(limit), slots) << limit;
  const auto warned = lines(Level::Warn);
  ASSERT_EQ(warned.size(), 2u) << ::testing::PrintToString(texts(Level::Warn));
  EXPECT_EQ(warned[0].message, "StartSandbox: drive pool capped at 4 (default 10) by the VM's device limit");
  EXPECT_EQ(warned[0].target, "kelvo_sandbox_shim::shim");
}

TEST_F(StartSandboxHost, TheCallerDeadlineEndsTheAgentWaitAndTearsDown) {
  // No agent is ever started here, so only the caller's deadline can end the wait.
  create(true);
  const auto began = clock_.now();

  const auto reply = start(10s);

  const auto waited = clock_.now() - began;
  // The lower bound catches giving up early. The upper one leaves half a second of slack, since a
  // wait is noticed as over only when the clock has moved past it.
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 10s + 500ms);
  EXPECT_EQ(
      status_of(reply),
      "ttrpc err: Other: vsock connect failed: ttrpc err: vsock connect: deadline exceeded while waiting for agent");
  EXPECT_EQ(count("StartSandbox: caller deadline in 10s"), 1u);
  EXPECT_EQ(count("Failed to connect to agent: ttrpc err: vsock connect: deadline exceeded while waiting for agent"),
            1u);
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_FALSE(fs::exists(state_dir()));
}

TEST_F(StartSandboxHost, AnAgentUpAfterTwoSecondsCostsOneWarning) {
  create(true);
  const auto began = clock_.now();
  // Holds the agent outside the callback, so it starts only once and stays alive until the test
  // ends.
  std::optional<fakes::guest_agent::testing::AgentProcess> agent;
  auto bring_up = [&] {
    if (!agent && clock_.now() - began >= 2s) agent.emplace(start_agent(std::string(kPolicyRefused)));
  };

  EXPECT_TRUE(guest_refused(start(0ns, 10ms, bring_up)));

  // The wait lasts two seconds of the test clock, yet the retry message is logged once and not for
  // each attempt.
  EXPECT_EQ(count("vsock: agent not ready, retrying in "), 1u);
  EXPECT_EQ(count("Connected to agent over vsock"), 1u);
}

TEST_F(StartSandboxHost, OnlyACreatedSandboxForThisIdStarts) {
  platform::ttrpc::RequestContext context;
  sandbox_api::StartSandboxRequest other;
  other.set_sandbox_id("another");
  // Called directly, since the fixture's start() asks for the right id. The mismatch is answered
  // before even the first info line is logged.
  EXPECT_EQ(
      drive(start_sandbox(shim_, context, other)).error(),
      SandboxError::invalid_argument(fmt::format("sandbox_id mismatch: shim bound to \"{}\", got \"another\"", kId)));
  EXPECT_TRUE(texts(Level::Info).empty()) << ::testing::PrintToString(texts(Level::Info));

  // A stopped sandbox gets the same "already started" answer as one that was started, so a sandbox
  // can't be started again after its stop.
  const std::pair<SandboxState, std::string> cases[] = {
      {NotCreated{}, "Sandbox not created"},
      {Stopped{}, "Sandbox already started"},
  };
  for (const auto& [state, text] : cases) {
    set_state(state);
    EXPECT_EQ(start().error(), SandboxError::plain(text));
  }
  EXPECT_TRUE(network_->setups.empty());
}

TEST_F(StartSandboxHost, APodWithoutANetworkNamespaceIsRefusedBeforeAnyHostWork) {
  // An isolated pod needs no network set-up but still needs a namespace path, so both kinds are
  // refused. Nothing was touched, so neither a state directory nor a failed start is left.
  for (const bool network_isolated : {false, true}) {
    auto sandbox = created_sandbox(network_isolated);
    sandbox.netns_path.clear();
    set_state(Created{std::move(sandbox)});

    EXPECT_EQ(status_of(start()), "ttrpc err: Other: the pod has no network namespace (empty netns path)");

    EXPECT_TRUE(network_->setups.empty());
    EXPECT_TRUE(backend_->launches.empty()) << network_isolated;
    EXPECT_FALSE(fs::exists(state_dir()));
    EXPECT_FALSE(created().failed_start);
  }
}

TEST_F(StartSandboxHost, TheVmmScopeFollowsTheCgroupParent) {
  start_systemd();
  const auto unit = fmt::format("kelvo-sandbox-{}.scope", kId);
  // For an accepted parent the slice is the last path component, so
  // "/kubepods.slice/kubepods-burstable.slice" gives "kubepods-burstable.slice". The .slice ending
  // alone is not enough: system.slice and ../x.slice get no scope.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"kubepods-besteffort-pod1234.slice", "kubepods-besteffort-pod1234.slice"},
      {"/kubepods.slice/kubepods-burstable.slice", "kubepods-burstable.slice"},
      {"/kubepods/burstable/pod1234", std::nullopt},
      {"system.slice", std::nullopt},
      {"../x.slice", std::nullopt},
      {"/", std::nullopt},
  };
  // systemd_calls() returns the calls of all cases so far, so this total grows only for parents
  // that yield a slice and ends at 2.
  std::size_t expected_calls = 0;
  // Each case starts with an older scope name in the slot, which shows that a parent without a
  // usable slice clears the slot instead of leaving the old name there.
  for (const auto& [parent, slice] : cases) {
    **shim_->vm.scope.try_lock() = "earlier.scope";
    runtime::v1::PodSandboxConfig config;
    config.mutable_linux()->set_cgroup_parent(parent);
    drive(place_vmm_in_scope(shim_->services, shim_->sandbox_id, shim_->vm.scope, config, 4242));

    EXPECT_EQ(**shim_->vm.scope.try_lock(), slice ? std::optional(unit) : std::nullopt) << parent;
    const auto calls = systemd_calls();
    if (!slice) {
      EXPECT_EQ(calls.size(), expected_calls) << parent;
      continue;
    }
    ASSERT_EQ(calls.size(), ++expected_calls) << parent;
    EXPECT_EQ(calls.back()["name"], unit);
    for (const auto& property : calls.back()["properties"]) {
      if (property["name"] == "Slice") {
        EXPECT_EQ(property["value"], *slice);
      }
      if (property["name"] == "PIDs") {
        EXPECT_EQ(property["value"], nlohmann::json::array({4242}));
      }
    }
  }

  **shim_->vm.scope.try_lock() = "kept.scope";
  // A config with no cgroup parent at all differs from an unusable one: the slot keeps its value
  // and systemd isn't called.
  drive(place_vmm_in_scope(shim_->services, shim_->sandbox_id, shim_->vm.scope, runtime::v1::PodSandboxConfig(), 4242));
  EXPECT_EQ(**shim_->vm.scope.try_lock(), "kept.scope");
  EXPECT_EQ(systemd_calls().size(), expected_calls);
}

// containerd restarts during a start: the call's connection closes, and the
// start ends as a failed start does, so that a retry succeeds and the stop
// after it leaves nothing on the host.
class StartSandbox : public StartSandboxHost {
 protected:
  // StartSandbox called over a connection that closes once `moment` holds.
  void abandon_start_when(const std::function<bool()>& moment) {
    // The service has to be registered before the connection is served, or the call would find no
    // StartSandbox to run.
    server_.register_service(protocol::create_sandbox_service(std::make_shared<SandboxService>(shim_, clock_)));
    platform::ttrpc::Socket client_end(io_.get_executor());
    platform::ttrpc::Socket server_end(io_.get_executor());
    boost::asio::local::connect_pair(client_end, server_end);
    server_.serve_connection(std::move(server_end));
    platform::ttrpc::Client connection(std::move(client_end));
    auto call = [client = protocol::SandboxClient(connection)]() mutable -> platform::Awaitable<void> {
      sandbox_api::StartSandboxRequest request;
      request.set_sandbox_id(kId);
      (void)co_await client.start_sandbox(protocol::Context(), request);
    };
    // The callable is moved into co_spawn, which keeps it alive while the coroutine runs. The
    // coroutine uses the captured client after this method has returned, so the capture must not
    // stay in a local variable.
    boost::asio::co_spawn(io_, std::move(call), boost::asio::detached);
    run_until(moment);
    // Ends only the client's side and returns at once; the start is still winding down in the
    // server, so callers go on to await_abandoned_start().
    connection.close();
  }

  // Waits until the abandoned start has let go of the state: torn down, or on record.
  void await_abandoned_start() {
    // While the start holds the state, try_lock fails and the poll goes on. Finding Created is not
    // enough, because the state also looks like that before the start has taken it; a VM stop or a
    // recorded failure is the proof that it has ended.
    run_until([&] {
      auto state = shim_->state->try_lock();
      if (!state) return false;
      const auto* left = std::get_if<Created>(&**state);
      return left != nullptr && (backend_->stops > 0 || left->failed_start.has_value());
    });
  }

  // Counts without emptying the list, so both kinds can be counted one after the other. Whole
  // strings are compared: a cleanup that keeps eth0 is not counted as a final one.
  std::size_t cleanups(const std::string& kind = cleanup()) const {
    std::lock_guard lock(network_->mutex);
    return static_cast<std::size_t>(std::count(network_->events.begin(), network_->events.end(), kind));
  }

  // A retry starts the sandbox, and its stop then leaves nothing of either start.
  void expect_retry_and_stop_leave_nothing() {
    // Needs an agent that accepts the start, already running when this is called.
    const auto retried = start();
    ASSERT_TRUE(retried) << status_of(retried);
    EXPECT_TRUE(std::holds_alternative<Running>(**shim_->state->try_lock()));
    sandbox_api::StopSandboxRequest stop;
    stop.set_sandbox_id(kId);
    ASSERT_TRUE(drive(stop_sandbox(shim_, stop)));

    // Totals over both starts: two launches and two set-ups, one from each. Of the two VM stops,
    // one undoes the abandoned start and one is the final stop. Likewise one cleanup keeps eth0
    // and one removes it.
    EXPECT_EQ(backend_->launches.size(), 2u);
    EXPECT_EQ(backend_->stops, 2u);
    EXPECT_EQ(network_->setups.size(), 2u);
    EXPECT_EQ(cleanups(), 1u);
    EXPECT_EQ(cleanups(final_cleanup()), 1u);
    EXPECT_FALSE(fs::exists(state_dir()));
    EXPECT_TRUE(std::holds_alternative<Stopped>(**shim_->state->try_lock()));
  }

  // containerd's side stays up: only the one connection ends.
  platform::ttrpc::Server server_{io_.get_executor()};
};

TEST_F(StartSandbox, AbandonedDuringAgentConnectIsRecordedAsAFailedStart) {
  create();

  // With no agent running, the start can only keep retrying the connection, so the first retry
  // message marks a point safely inside that wait.
  abandon_start_when([&] { return count("vsock: agent not ready") > 0; });
  await_abandoned_start();

  // Torn down at once, as when the agent never comes: nothing is left to undo.
  EXPECT_EQ(backend_->stops, 1u);
  EXPECT_EQ(cleanups(), 1u);
  EXPECT_FALSE(created().failed_start);
  EXPECT_EQ(count("Failed to connect to agent: ttrpc err: the caller stopped waiting"), 1u);

  // Started only now; any earlier and the abandoned start could have connected.
  auto agent = start_agent();
  expect_retry_and_stop_leave_nothing();
}

TEST_F(StartSandbox, AbandonedDuringTheGuestSetUpIsRecordedAsAFailedStart) {
  create();
  // The delay keeps the guest set-up going after the connection is logged, so the caller's close
  // lands inside it and not after the start has finished.
  auto agent = start_agent(R"({"SetupSandbox": {"delay_ms": 300}})");

  abandon_start_when([&] { return count("Connected to agent over vsock") > 0; });
  await_abandoned_start();

  // The guest half finished, but nobody would hear of it: on record for the retry to undo.
  EXPECT_EQ(backend_->stops, 0u);
  ASSERT_TRUE(created().failed_start);
  EXPECT_TRUE(created().failed_start->network);
  EXPECT_TRUE(created().failed_start->task);
  EXPECT_EQ(count("StartSandbox: the caller stopped waiting, recording the start as failed"), 1u);

  // The abandoned start's VM has not been stopped yet, so here the first of the two expected
  // stops, and the cleanup that keeps eth0, come from the retry itself.
  expect_retry_and_stop_leave_nothing();
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
