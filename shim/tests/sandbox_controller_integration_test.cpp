// containerd 1.7 drives this executable's Sandbox service through its sandbox
// Store and Controller: Controller/Create starts the shim and calls
// CreateSandbox, and the sandbox's status comes back through it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/sandbox_controller/sandbox_controller_client.hpp"
#include "fakes/sandbox_controller/shim_sandbox_client.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::shim {
namespace {

namespace fs = std::filesystem;
using fakes::sandbox_controller::SandboxControllerClient;
using platform::testing::PrivateContainerd;

const auto* const kPrivateHost = ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateHostState);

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
    ::setenv("PATH", (fs::path(build_paths::kShimExecutable).parent_path().string() + ":" + old_path_).c_str(), 1);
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

// containerd ends a shim whose sandbox failed to come up, or that it was told
// to shut down: ShutdownSandbox, then the shim's delete action.
class ShutdownSandboxThroughContainerd : public CreateSandboxThroughContainerd {
 protected:
  static std::set<std::string> shim_sockets() {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it("/run/containerd/s", ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    return names;
  }

  // Whether `done` holds within a bounded time (10 s).
  template <class Done>
  static bool within_bound(Done done) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (done()) return true;
      ::usleep(50'000);
    }
    return false;
  }

  // Whether every shim of this containerd is gone within the bound.
  bool shims_end() const {
    return within_bound([this] { return containerd_->shim_pids().empty(); });
  }

  // Whether the sandbox's runtime state directory is gone within the bound:
  // containerd may still be running the shim's delete action, a process of
  // its own, once the served shim has ended.
  static bool state_dir_goes(const std::string& id) {
    return within_bound([&] { return !fs::exists(fs::path("/run/kelvo-sandbox") / id); });
  }

  void SetUp() override {
    CreateSandboxThroughContainerd::SetUp();
    sockets_before_ = shim_sockets();
  }

  // A created sandbox whose shim serves.
  void create_sandbox(const std::string& id) {
    ASSERT_TRUE(client_->store_create(id, pod("isolated"))) << log();
    auto created = client_->create(id, "", pod("isolated"));
    if (!created) {
      ASSERT_EQ(created.error().error_message(), kPeerEventFailure) << log();
    }
    ASSERT_FALSE(containerd_->shim_pids().empty());
  }

  std::set<std::string> sockets_before_;
};

TEST_F(ShutdownSandboxThroughContainerd, AFailedCreateSandboxLeavesNoShim) {
  const std::string id = "kelvo-ctrl-shutdown-1";
  ASSERT_TRUE(client_->store_create(id, pod(std::nullopt))) << log();
  ASSERT_FALSE(client_->create(id, "", pod(std::nullopt))) << log();

  EXPECT_TRUE(shims_end()) << log();
  EXPECT_EQ(shim_sockets(), sockets_before_);
  EXPECT_TRUE(state_dir_goes(id));
}

TEST_F(ShutdownSandboxThroughContainerd, AFailedStartSandboxLeavesNoShim) {
  const std::string id = "kelvo-ctrl-shutdown-2";
  ASSERT_NO_FATAL_FAILURE(create_sandbox(id));

  auto started = client_->start(id);
  ASSERT_FALSE(started) << log();

  EXPECT_TRUE(shims_end()) << log();
  EXPECT_EQ(shim_sockets(), sockets_before_);
  EXPECT_TRUE(state_dir_goes(id));
}

TEST_F(ShutdownSandboxThroughContainerd, ControllerShutdownEndsTheShim) {
  const std::string id = "kelvo-ctrl-shutdown-3";
  ASSERT_NO_FATAL_FAILURE(create_sandbox(id));

  auto shutdown = client_->shutdown(id);
  ASSERT_TRUE(shutdown) << shutdown.error().error_message() << "\n" << log();

  EXPECT_TRUE(shims_end()) << log();
  EXPECT_EQ(shim_sockets(), sockets_before_);
}

// sandbox-ctl drives the same path and prints each reply as JSON.
class StopSandboxWithSandboxCtl : public ShutdownSandboxThroughContainerd {
 protected:
  // Runs sandbox-ctl for the sandbox `id`; its one output line, parsed.
  // `expect_success`: none when either outcome is fine.
  nlohmann::json ctl(const std::string& id, std::vector<std::string> args, std::optional<bool> expect_success = true) {
    std::vector<std::string> argv{build_paths::kSandboxCtlExecutable,
                                  "-address",
                                  containerd_->grpc_address(),
                                  "-namespace",
                                  "default",
                                  "-id",
                                  id,
                                  "-shim",
                                  build_paths::kShimExecutable};
    argv.insert(argv.end(), args.begin(), args.end());
    boost::asio::io_context io;
    auto out = platform::testing::run(io,
                                      platform::process::output(platform::process::Command(std::move(argv)),
                                                                platform::testing::kCommandOutputMaxBytes),
                                      std::chrono::seconds(90));
    if (!out) throw std::runtime_error(out.error().to_string());
    if (expect_success) {
      EXPECT_EQ(out->status.success(), *expect_success) << args.front() << ": " << out->out << out->err << log();
    }
    return nlohmann::json::parse(out->out);
  }
};

TEST_F(StopSandboxWithSandboxCtl, DrivesOneSandboxThroughItsLifeAndPrintsEachReply) {
  const std::string id = "kelvo-ctrl-ctl-1";
  const fs::path pod_file = containerd_->dir() / "pod.json";
  {
    std::ofstream file(pod_file);
    file << R"({"metadata": {"name": "pod", "namespace": "default"},
                "annotations": {"kelvo-sandbox.io/isolation-mode": "isolated"}})";
  }
  const auto created = ctl(id, {"create", "-config", pod_file.string(), "-netns", ""}, std::nullopt);
  // containerd 1.7.13's own event failure after a CreateSandbox that worked.
  if (created.contains("error")) {
    EXPECT_EQ(created["error"]["message"], kPeerEventFailure);
  }

  const auto status = ctl(id, {"status"});
  EXPECT_EQ(status["sandbox_id"], id);
  EXPECT_EQ(status["state"], "SANDBOX_NOTREADY");
  EXPECT_EQ(ctl(id, {"metrics"}, false)["error"]["message"], "ttrpc err: SandboxMetrics: VM not running");
  EXPECT_NE(ctl(id, {"stop"}, false)["error"]["message"].get<std::string>().find("sandbox not running"),
            std::string::npos);
  EXPECT_EQ(ctl(id, {"shutdown"}), nlohmann::json::object());
  EXPECT_TRUE(shims_end()) << log();

  const fs::path bundle = containerd_->dir() / "ctl-bundle";
  fs::create_directories(bundle);
  const auto deleted = ctl(id, {"delete", "-bundle", bundle.string()});
  EXPECT_EQ(deleted["exit_status"], 137);
  EXPECT_TRUE(deleted.contains("exited_at"));
  EXPECT_EQ(shim_sockets(), sockets_before_);
}

}  // namespace
}  // namespace kelvo::shim
