// A start that fails after the pod's network was set up, and its retry, with
// the host's own networking in a pod network namespace of the program's own:
// undoing the failed start keeps the pod interface for the next set-up, and
// only the stop takes it away.
#include <set>

#include "platform/testing/netns.hpp"
#include "platform/testing/pod_network.hpp"
#include "shim/network/host_network_cleanup.hpp"
#include "shim/sandbox/pod_host_networking.hpp"
#include "shim/sandbox/stop_sandbox.hpp"
#include "shim/sandbox/tests/start_fixture.hpp"

namespace kelvo::shim::sandbox::testing {
namespace {

namespace fs = std::filesystem;

const bool isolated = platform::testing::isolate_test_network();

class RetriedStart : public StartFixture {
 protected:
  RetriedStart() {
    fs::create_directories(tree_.paths()("/dev/net"));
    fs::create_symlink("/dev/net/tun", tree_.paths()("/dev/net/tun"));
    pod_network_.veth("eth0", "h-eth0", "02:00:00:00:00:05")
        .address("eth0", "10.0.0.5/24")
        .route({"default", "via", "10.0.0.1", "dev", "eth0"})
        .permanent_neighbour("eth0", "10.0.0.1", "02:00:00:00:00:01")
        .host_route("10.0.0.5", "h-eth0");
    networking_ = pod_host_networking(std::make_shared<network::HostNetworkCleanup>());
    make_shim(config::RuntimeConfig{}, true);
    auto sandbox = created_sandbox();
    sandbox.netns_path = pod_.path();
    set_state(Created{std::move(sandbox)});
  }

  std::set<std::string> pod_links() const {
    std::set<std::string> names;
    for (const auto& link : nlohmann::json::parse(pod_.run({"ip", "-j", "link", "show"}))) {
      names.insert(link.at("ifname").get<std::string>());
    }
    return names;
  }

  // The retry sets up on the pod interface the failed start kept and runs;
  // the stop removes that interface with the rest.
  void expect_retry_runs_and_stop_removes_the_pod_interface() {
    const auto retried = start();
    ASSERT_TRUE(retried) << retried.error().to_ttrpc().to_string();
    EXPECT_TRUE(std::holds_alternative<Running>(**shim_->state->try_lock()));
    EXPECT_EQ(pod_links(), (std::set<std::string>{"lo", "eth0", "tap-01234567"}));

    protocol::sandbox_api::StopSandboxRequest stop;
    stop.set_sandbox_id(kId);
    ASSERT_TRUE(drive(stop_sandbox(shim_, stop)));
    EXPECT_EQ(pod_links(), std::set<std::string>{"lo"});
  }

  platform::testing::PodNetns pod_;
  platform::testing::PodNetworkBuilder pod_network_{pod_};
};

TEST_F(RetriedStart, AfterTheVmLaunchFailed) {
  backend_->start_error = vm::VmError::api("PUT /boot-source: 400");
  const auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "VM start failed: API request failed: PUT /boot-source: 400");
  EXPECT_FALSE(created().failed_start);
  EXPECT_EQ(pod_links(), (std::set<std::string>{"lo", "eth0"}));

  backend_->start_error.reset();
  auto agent = start_agent();
  expect_retry_runs_and_stop_removes_the_pod_interface();
}

TEST_F(RetriedStart, AfterTheGuestRefusedItsSetUp) {
  auto agent = start_agent(R"({"SetupSandbox": [{"error": {"code": "INTERNAL", "message": "no"}}, {}]})");
  const auto failed = start();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("guest sandbox setup failed: ")) << failed.error().text();
  // Still in place until the retry undoes the failed start.
  EXPECT_TRUE(created().failed_start);
  EXPECT_EQ(pod_links(), (std::set<std::string>{"lo", "eth0", "tap-01234567"}));

  expect_retry_runs_and_stop_removes_the_pod_interface();
}

}  // namespace
}  // namespace kelvo::shim::sandbox::testing
