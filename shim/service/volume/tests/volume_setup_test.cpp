// SetupVolume for raw block volumes and for file systems on block devices.
#include "shim/service/volume/volume_setup.hpp"

#include "platform/async/spawn.hpp"
#include "platform/testing/loop_device.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/tests/shim_fixture.hpp"
#include "shim/service/volume/device_mounts.hpp"
#include "shim/service/volume/tests/kubelet_volumes.hpp"

namespace kelvo::shim::service::volume {
namespace {

using nlohmann::json;
using platform::testing::LoopDevice;
using testing::request_context;

constexpr std::string_view kMcs = "s0:c1,c2";

class VolumeSetup : public testing::ShimFixture {
 protected:
  void SetUp() override {
    auto loop = LoopDevice::attach(host_.paths()("/disk.img"), 1 << 20, false);
    ASSERT_TRUE(loop) << loop.error().to_string();
    loop_.emplace(std::move(*loop));
    std::filesystem::create_directories(host_.paths()("/pool"));
    drives_ = std::make_shared<vm::drives::DrivePool>(3, host_.paths()("/pool"), host_.paths()("/images"),
                                                      shim_->vm.backend, pool_);
  }
  void TearDown() override {
    drives_.reset();  // closes the claims
    loop_.reset();
  }

  const std::string& device() const { return loop_->path(); }
  std::string serial() const { return std::filesystem::path(device()).filename(); }
  vm::drives::DeviceClaimContext claim() const {
    return vm::drives::DeviceClaimContext{shim_->signals.guest_dead, shared_types::HostPaths()};
  }
  protocol::AgentClient agent() { return *run(running_agent_client(shim_->state)); }
  FilesystemVolumeSetup setup() {
    return FilesystemVolumeSetup(claim(), drives_, agent(), setup_volume_context(request_context()), std::string(kMcs));
  }
  platform::Result<void> filesystem_volume(std::string container, csi::CsiFilesystemVolume volume) {
    TeardownGuard guard(shim_->signals.guest_dead);
    return run(setup_filesystem_volume(device_mounts_, setup(), guard, std::move(container), device(),
                                       std::move(volume), rewrites_));
  }
  std::vector<json> setups() const {
    std::vector<json> requests;
    for (auto& call : agent_calls("SetupVolume")) requests.push_back(call["request"]);
    return requests;
  }
  static json request(std::string guest_path, bool read_only, std::string kind, std::string serial,
                      std::string mcs_level = "") {
    return testing::setup_volume_record({{"guest_path", guest_path},
                                         {"read_only", read_only},
                                         {"kind", kind},
                                         {"disk_serial", serial},
                                         {"field_12", mcs_level}});
  }

  DeviceMounts device_mounts_;
  std::optional<LoopDevice> loop_;
  std::shared_ptr<vm::drives::DrivePool> drives_;
  csi::VolumeMountRewrites rewrites_;
};

TEST_F(VolumeSetup, ARawBlockVolumeIsClaimedAndQueuedWithItsSerialAndMode) {
  run_sandbox();
  // No longer a mount point: the release counts as done.
  host_.holds("/publish/pvc-1/uid", "");
  const csi::BlockVolume volume{device(), host_.paths()("/publish/pvc-1/uid"), "/dev/xvda", true};
  std::vector<vm::drives::PoolDrive> handles;
  VolumeSetupQueue queue;
  const auto queued = run(queue_raw_block_volume(claim(), drives_, pool_, "c1", volume, handles, queue));
  ASSERT_TRUE(queued) << queued.error().to_string();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].serial, serial());
  EXPECT_TRUE(logs_.contains("Create: KWJ block volume " + device() + " -> guest disk serial " + serial() +
                             " at /run/csi-volumes/c1/dev/xvda"));
  EXPECT_TRUE(setups().empty());

  ASSERT_TRUE(run(send_volume_setups(agent(), setup_volume_context(request_context()), queue)));
  EXPECT_EQ(setups(),
            std::vector<json>{request("/run/csi-volumes/c1/dev/xvda", true, "VOLUME_KIND_KWJ_BLOCK", serial())});
}

TEST_F(VolumeSetup, TheCallWaitsAsLongAsTheRequestAllowsUpTo120s) {
  run_sandbox();
  const std::pair<std::chrono::nanoseconds, std::int64_t> cases[] = {
      {std::chrono::nanoseconds(0), 120'000'000'000},
      {std::chrono::seconds(10), 10'000'000'000},
      {std::chrono::seconds(300), 120'000'000'000},
  };
  for (const auto& [timeout, sent] : cases) {
    const VolumeSetupQueue queue{raw_block_setup("/g", false, "s")};
    ASSERT_TRUE(run(send_volume_setups(agent(), setup_volume_context(request_context(timeout)), queue)));
    EXPECT_EQ(agent_calls("SetupVolume").back()["timeout_ns"], sent) << timeout.count();
  }
}

TEST_F(VolumeSetup, AQueuedFailureEndsTheSend) {
  run_sandbox(R"({"SetupVolume": {"error": {"code": "NOT_FOUND", "message": "no disk"}}})");
  const VolumeSetupQueue queue{raw_block_setup("/a", false, "s"), raw_block_setup("/b", false, "s")};
  const auto sent = run(send_volume_setups(agent(), setup_volume_context(request_context()), queue));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("setup_volume: ")) << sent.error().message();
  EXPECT_NE(sent.error().message().find("no disk"), std::string::npos) << sent.error().message();
  EXPECT_EQ(setups().size(), 1u);
}

TEST_F(VolumeSetup, AFileSystemOnADeviceIsMountedOncePerMountPathInOneMode) {
  run_sandbox();
  ASSERT_TRUE(filesystem_volume("c1", {"/src/a", "/data", true}));
  ASSERT_TRUE(filesystem_volume("c2", {"/src/a", "/data", true}));
  ASSERT_TRUE(filesystem_volume("c3", {"/src/b", "/other/", true}));
  EXPECT_EQ(setups(),
            (std::vector<json>{
                request("/run/csi-volumes/c1/data", true, "VOLUME_KIND_KWJ_FILESYSTEM", serial(), "s0:c1,c2"),
                request("/run/csi-volumes/c3/other", true, "VOLUME_KIND_KWJ_FILESYSTEM", serial(), "s0:c1,c2"),
            }));
  EXPECT_EQ(rewrites_, (csi::VolumeMountRewrites{{{"/src/a", "/data"}, "/run/csi-volumes/c1/data"},
                                                 {{"/src/b", "/other/"}, "/run/csi-volumes/c3/other"}}));
  EXPECT_TRUE(
      logs_.contains("Create: reusing sandbox guest mount /run/csi-volumes/c1/data for shared filesystem "
                     "volume /src/a (" +
                     device() + ")"));
  EXPECT_TRUE(logs_.contains("Create: mounting already-attached device " + device() +
                             " again at /run/csi-volumes/c3/other for mountPath /other/"));
  EXPECT_EQ(backend_->take_attaches(), std::vector<std::string>{"image_0 <- " + device()});

  // The other mode would remount the file system under the containers already using it.
  const auto refused = filesystem_volume("c4", {"/src/c", "/rw", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "KWJ device " + device() + " is mounted read-only in the guest; volume /src/c needs it read-write");
  EXPECT_EQ(setups().size(), 2u);
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
}

TEST_F(VolumeSetup, AnAgentErrorLeavesTheDeviceInDoubtAndForcesTeardown) {
  run_sandbox(R"({"SetupVolume": {"error": {"code": "INTERNAL", "message": "mount failed"}}})");
  const auto failed = filesystem_volume("c1", {"/src/a", "/data", false});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "setup_volume for filesystem volume /src/a failed with indeterminate completion; forcing sandbox teardown: "))
      << failed.error().message();
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());

  const auto again = filesystem_volume("c2", {"/src/a", "/data", false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "KWJ device " + device() + " has indeterminate SetupVolume completion; forcing sandbox teardown");
  EXPECT_EQ(setups().size(), 1u);
}

TEST_F(VolumeSetup, ADeviceThePoolServesWithoutMountStateIsGivenBack) {
  run_sandbox();
  const auto earlier = run(vm::drives::checkout_device(claim(), drives_, device()));
  ASSERT_TRUE(earlier);
  const auto refused = filesystem_volume("c1", {"/src/a", "/data", false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "KWJ device " + device() + " has no matching sandbox mount state; forcing sandbox teardown");
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(setups().empty());
  // Only the earlier handle is left.
  EXPECT_EQ(run(vm::drives::checkin_device(drives_, earlier->handle)), true);

  const std::pair<std::expected<bool, vm::VmError>, std::string> suffixes[] = {
      {false, ""},
      {true, "; reused checkout unexpectedly became the last handle"},
      {std::unexpected(vm::VmError::api("reset failed")), "; undo checkout failed: API request failed: reset failed"},
  };
  for (const auto& [checkin, suffix] : suffixes) EXPECT_EQ(reused_checkout_suffix(checkin), suffix);
}

TEST_F(VolumeSetup, ACreateAbandonedWhileSetupVolumeHangsForcesTeardown) {
  run_sandbox(R"({"SetupVolume": {"do": "hang"}})");
  platform::async::CancellationToken create;
  const FilesystemVolumeSetup call = setup();
  const csi::CsiFilesystemVolume volume{"/src/a", "/data", false};
  // Create's own guard: it goes with the abandoned request.
  auto abandoned = [&]() -> platform::Awaitable<void> {
    TeardownGuard guard(shim_->signals.guest_dead);
    co_await setup_filesystem_volume(device_mounts_, call, guard, "c1", device(), volume, rewrites_);
  };
  auto task = platform::async::spawn(io_.get_executor(), create, "create", std::move(abandoned));
  run_until([&] { return setups().size() == 1; });
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  create.cancel();
  run_until([&] { return task.finished(); });
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(rewrites_.empty());
  const auto again = filesystem_volume("c2", {"/src/a", "/data", false});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().ends_with("has indeterminate SetupVolume completion; forcing sandbox teardown"));
}

}  // namespace
}  // namespace kelvo::shim::service::volume
