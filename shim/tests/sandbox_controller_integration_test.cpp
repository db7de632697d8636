// containerd 1.7 drives this executable's Sandbox service through its sandbox
// Store and Controller: Controller/Create starts the shim and calls
// CreateSandbox, and the sandbox's status comes back through it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/sandbox_controller/sandbox_controller_client.hpp"
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/private_host_state.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim {
namespace {

namespace fs = std::filesystem;
using fakes::sandbox_controller::SandboxControllerClient;
using platform::testing::PrivateContainerd;

// Shims write under /run/kelvo-sandbox and /var/lib/kelvo-sandbox: keep that
// inside this test program's own mount namespace.
class PrivateHostState : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto entered = platform::testing::enter_private_host_state();
    ASSERT_TRUE(entered) << entered.error().to_string();
  }
};
const auto* const kPrivateHost = ::testing::AddGlobalTestEnvironment(new PrivateHostState);

std::string file_contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

constexpr std::string_view kPeerEventFailure =
    "envelope topic \"sandboxes/create\": must start with '/': invalid argument";

runtime::v1::PodSandboxConfig pod(std::optional<std::string> isolation_mode) {
  runtime::v1::PodSandboxConfig config;
  config.mutable_metadata()->set_name("pod");
  config.mutable_metadata()->set_namespace_("default");
  if (isolation_mode) (*config.mutable_annotations())["kelvo-sandbox.io/isolation-mode"] = *isolation_mode;
  return config;
}

class CreateSandboxThroughContainerd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto binaries = PrivateContainerd::containerd_1_7();
    if (!binaries) GTEST_SKIP() << "containerd 1.7 is not built here (scripts/install-deps builds it)";
    // containerd finds a runtime's shim as containerd-shim-<name>-<version> on its PATH.
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (fs::path(KELVO_SHIM_EXECUTABLE).parent_path().string() + ":" + old_path_).c_str(), 1);
    auto started = PrivateContainerd::start(*binaries);
    ASSERT_TRUE(started) << started.error().to_string();
    containerd_ = std::move(*started);
    client_.emplace(containerd_->grpc_address(), "default");
  }

  void TearDown() override {
    client_.reset();
    containerd_.reset();  // stops the shims it started too
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::string log() const { return "containerd log:\n" + file_contents(containerd_->log_path()); }

  std::string old_path_;
  std::unique_ptr<PrivateContainerd> containerd_;
  std::optional<SandboxControllerClient> client_;
};

TEST_F(CreateSandboxThroughContainerd, StartsTheShimCreatesTheSandboxAndAnswersThroughIt) {
  const std::string id = "kelvo-ctrl-sandbox-1";
  auto stored = client_->store_create(id, pod("isolated"));
  ASSERT_TRUE(stored) << stored.error().error_message() << "\n" << log();
  auto created = client_->create(id, "", pod("isolated"));
  // containerd 1.7.13 answers a CreateSandbox that succeeded with its own
  // failure to publish the event that follows; the shim and its sandbox stay.
  if (!created) {
    EXPECT_EQ(created.error().error_message(), kPeerEventFailure) << log();
  }
  EXPECT_NE(log().find("CreateSandbox: isolation_mode=isolated"), std::string::npos) << log();

  auto status = client_->status(id);
  ASSERT_TRUE(status) << status.error().error_message() << "\n" << log();
  EXPECT_EQ(status->sandbox_id(), id);
  EXPECT_EQ(status->state(), "SANDBOX_NOTREADY");
  EXPECT_GT(status->pid(), 0u);  // the shim's own, before a VM runs

  // What containerd cannot send, straight to the shim it started.
  const std::string address = file_contents(fs::path("/run/kelvo-sandbox") / id / "address");
  ASSERT_FALSE(address.empty());
  boost::asio::io_context io;
  auto shim = platform::testing::run(io, fakes::sandbox_controller::connect_shim_sandbox(io.get_executor(), address));
  ASSERT_TRUE(shim) << shim.error().to_string();
  protocol::sandbox_api::SandboxStatusRequest other;
  other.set_sandbox_id("kelvo-\"other\"");
  auto refused = platform::testing::run(io, shim->sandbox_status(protocol::Context(), other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status().code, 3);  // INVALID_ARGUMENT
  EXPECT_EQ(refused.error().status().message,
            "sandbox_id mismatch: shim bound to \"kelvo-ctrl-sandbox-1\", got \"kelvo-\\\"other\\\"\"");
  // containerd 1.7.13 leaves Controller/Platform unimplemented; ask the shim.
  auto described = platform::testing::run(io, shim->platform(protocol::Context(), {}));
  ASSERT_TRUE(described) << described.error().to_string();
  EXPECT_EQ(described->platform().os(), "linux");
  EXPECT_EQ(described->platform().architecture(), "arm64");
  protocol::sandbox_api::CreateSandboxRequest again;
  again.set_sandbox_id(id);
  auto second = platform::testing::run(io, shim->create_sandbox(protocol::Context(), again));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status().message, "ttrpc err: Sandbox already created");
}

TEST_F(CreateSandboxThroughContainerd, ARejectedPodReachesTheCallerWithItsText) {
  const std::string id = "kelvo-ctrl-sandbox-2";
  ASSERT_TRUE(client_->store_create(id, pod(std::nullopt))) << log();
  auto created = client_->create(id, "", pod(std::nullopt));
  ASSERT_FALSE(created) << log();
  EXPECT_NE(
      created.error().error_message().find("CreateSandbox: kelvo-sandbox.io/isolation-mode annotation is required"),
      std::string::npos)
      << created.error().error_message();
}

}  // namespace
}  // namespace kelvo::shim
