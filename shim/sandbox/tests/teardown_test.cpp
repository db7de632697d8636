/*
 * Runs teardown() by itself and checks its steps: agent shutdown, VM stop, scope stop, network
 * cleanup and removal of the state directory. The network and the agent client are handed in, and
 * nullopt leaves out that step, while the scope comes from the shim's slot. A failing step is
 * logged as a warning and the next one still runs; the result carries the network that could not
 * be cleaned up. Order is read from the log lines and the recorded events.
 */
#include "shim/sandbox/teardown.hpp"

#include <fmt/format.h>

#include "platform/async/timeout.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"
#include "shim/sandbox/vmm_scope_slot.hpp"
#include "shim/state/state_file.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::log::Level;

const std::string kCleanup = fmt::format("cleanup tap-01234567 {}", kNetns);

class SandboxTeardown : public StartFixture {
 protected:
  SandboxTeardown() {
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(state::write_state_file(tree_.paths(), kStartId, "metadata", "netns=x\ntap=y"));
  }

  std::vector<nlohmann::json> shutdown_calls() const {
    std::vector<nlohmann::json> calls;
    for (auto& call : agent_calls()) {
      if (call["method"] == "Shutdown") calls.push_back(call);
    }
    return calls;
  }

  // Gives the position of the first line equal to `text`, or the number of lines when there is
  // none. With 7 lines a missing text yields 7, which is below no real position, so a missing
  // first step fails an order check.
  std::size_t index_of(std::string_view text) const {
    const auto all = logs_.lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].message == text) return i;
    }
    return all.size();
  }

  std::string missing_dir_warning() const {
    return fmt::format("teardown: failed to remove runtime state dir {}: No such file or directory (os error 2)",
                       state_dir().string());
  }
};

TEST_F(SandboxTeardown, RunsEveryStepInOrderAndASecondRunOnlyStopsTheVmAgain) {
  start_systemd();
  auto agent = start_agent();
  const auto unit = fmt::format("kelvo-sandbox-{}.scope", kStartId);
  runtime::v1::PodSandboxConfig config;
  config.mutable_linux()->set_cgroup_parent("kubepods-besteffort-pod1.slice");
  // Fills the scope slot and makes the first systemd call; the StopUnit checked below is therefore
  // the second.
  drive(place_vmm_in_scope(shim_->services, shim_->sandbox_id, shim_->vm.scope, config, 4242));

  EXPECT_FALSE(drive(teardown(shim_, host_network(), connect_agent().task)));

  const auto shutdowns = shutdown_calls();
  ASSERT_EQ(shutdowns.size(), 1u);
  EXPECT_EQ(shutdowns[0]["service"], "containerd.task.v2.Task");
  // 30 s in nanoseconds, the time a guest not known to be dead is given.
  EXPECT_EQ(shutdowns[0]["timeout_ns"], 30'000'000'000);
  EXPECT_EQ(shutdowns[0]["request"], nlohmann::json::parse(R"({"id":"","now":false})"));
  EXPECT_EQ(backend_->stops, 1u);
  const auto calls = systemd_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["member"], "StopUnit");
  EXPECT_EQ(calls[1]["name"], unit);
  EXPECT_EQ(calls[1]["mode"], "replace");
  // The connection limits go after the links.
  EXPECT_EQ(network_->take_events(), (std::vector<std::string>{kCleanup, "release veth0"}));
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_LT(index_of("teardown: agent shutdown completed, guest volumes unmounted"),
            index_of("VMM scope: stopped " + unit));
  EXPECT_TRUE(lines(Level::Warn).empty()) << ::testing::PrintToString(texts(Level::Warn));

  // What a repeated teardown has left to work with: no network, no agent client, and a slot that
  // the first run emptied. Stopping the VM depends on none of these and so happens again.
  EXPECT_FALSE(drive(teardown(shim_, std::nullopt, std::nullopt)));

  EXPECT_EQ(shutdown_calls().size(), 1u);
  EXPECT_EQ(systemd_calls().size(), 2u);
  EXPECT_EQ(backend_->stops, 2u);
  EXPECT_TRUE(network_->take_events().empty());
  const auto warned = lines(Level::Warn);
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(texts(Level::Warn));
  EXPECT_EQ(warned[0].message, missing_dir_warning());
}

TEST_F(SandboxTeardown, GivesADeadGuestTwoSeconds) {
  auto agent = start_agent(R"({"Shutdown": {"do": "hang"}})");
  auto task = connect_agent().task;
  // Set before the teardown starts, since the time limit for the agent is to be the shorter one
  // from the outset.
  shim_->signals.guest_dead.cancel();
  const auto began = clock_.now();

  drive(teardown(shim_, std::nullopt, std::move(task)));

  EXPECT_GE(clock_.now() - began, 2s);
  // Far below the 30 s a live guest gets; the clock moves on while the stand-in answers.
  EXPECT_LT(clock_.now() - began, 10s);
  ASSERT_EQ(shutdown_calls().size(), 1u);
  EXPECT_EQ(shutdown_calls()[0]["timeout_ns"], 2'000'000'000);
  // The call carries the same 2 s limit that the teardown waits for, so either side may give up
  // first. One of the two messages must appear, and not both.
  EXPECT_EQ(count("teardown: agent shutdown timed out after 2s, proceeding to SIGKILL") +
                count("teardown: agent shutdown RPC failed: "),
            1u);
  EXPECT_EQ(backend_->stops, 1u);
}

TEST_F(SandboxTeardown, EveryFailingStepIsOneWarningAndTheStateDirectoryStays) {
  start_systemd(false);
  auto agent = start_agent(R"({"Shutdown": {"error": {"code": "INTERNAL", "message": "busy"}}})");
  auto task = connect_agent().task;
  // The stop error is set in the backend before the run; the warning must quote it word for word.
  backend_->stop_error = vm::CleanupError::remove_dir("/jail", std::error_code(ENOTEMPTY, std::system_category()));
  network_->cleanup_error = platform::Error("enter netns", platform::Error("ENOENT"));
  **shim_->vm.scope.try_lock() = "stale.scope";

  const auto left = drive(teardown(shim_, host_network(), std::move(task)));

  const auto warned = lines(Level::Warn);
  // One warning for each of the five steps, in the order in which they run, so the indexes below
  // check the order as well.
  ASSERT_EQ(warned.size(), 5u) << ::testing::PrintToString(texts(Level::Warn));
  EXPECT_TRUE(warned[0].message.starts_with("teardown: agent shutdown RPC failed: ")) << warned[0].message;
  EXPECT_EQ(warned[1].message, "teardown: failed to stop VM: " + backend_->stop_error->to_string());
  EXPECT_TRUE(warned[2].message.starts_with("VMM scope: ")) << warned[2].message;
  EXPECT_EQ(warned[2].target, "kelvo_sandbox_shim::vmm_scope");
  EXPECT_EQ(warned[3].message, "teardown: failed to cleanup network: enter netns: ENOENT");
  EXPECT_EQ(warned[4].message, fmt::format("teardown: keeping runtime state dir {} for delete", state_dir().string()));
  // veth0 is released even though the cleanup before it failed, which is why the network handed
  // back has no guards left.
  EXPECT_EQ(network_->take_events(), (std::vector<std::string>{kCleanup, "release veth0"}));
  EXPECT_TRUE(fs::exists(state_dir() / "metadata"));
  // The slot is empty although the scope's stop failed, because the unit is taken out before the
  // stop is tried.
  EXPECT_FALSE(**shim_->vm.scope.try_lock());
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->network);
  EXPECT_EQ(left->network->network.tap_name, "tap-01234567");
  EXPECT_TRUE(left->network->guards.empty());
}

TEST_F(SandboxTeardown, ACallerThatStopsWaitingLeavesItRunningToTheEnd) {
  auto agent = start_agent(R"({"Shutdown": {"do": "hang"}})");
  auto task = connect_agent().task;
  platform::async::CancellationToken caller;
  const auto began = clock_.now();
  auto give_up = [&] {
    if (clock_.now() - began >= 1s) caller.cancel();
  };

  auto abandoned = drive(
      platform::async::until_cancelled(caller, teardown(shim_, host_network(), std::move(task))), 10ms, give_up);
  EXPECT_FALSE(abandoned);
  // After one second the teardown is still waiting for the agent, so the VM stop cannot have come
  // yet.
  EXPECT_EQ(backend_->stops, 0u);

  // Waits for the directory as well as the VM stop: its removal is the last step, so the network
  // events are complete by then.
  run_until([&] { return backend_->stops == 1 && !fs::exists(state_dir()); }, 100ms);
  EXPECT_EQ(network_->take_events(), (std::vector<std::string>{kCleanup, "release veth0"}));
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
