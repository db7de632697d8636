// Runs in the private mount namespace with tmpfs over /var/lib that
// discovery_test.cpp registers for this program.
#include <sys/mount.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "mount_table/mountinfo.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/loop_device.hpp"
#include "platform/testing/run.hpp"
#include "shim/csi/block_devices.hpp"
#include "shim/csi/host_mount_release.hpp"
#include "shim/csi/tests/kubelet_tree.hpp"

namespace kelvo::shim::csi {
namespace {

using platform::testing::LoopDevice;
using Strings = std::vector<std::string>;

// Fixture with one loop device that the tests mount at staging, pod and foreign paths. The mounts
// are real, so mountinfo() has to be called again after each change; a vector taken earlier keeps
// the old state, which some tests use on purpose.
class BlockVolumes : public testing::KubeletTree {
 protected:
  static constexpr std::string_view kStaging = "/var/lib/kubelet/plugins/kubernetes.io/csi/kwj.csi/pv-1/globalmount";

  void SetUp() override {
    KubeletTree::SetUp();
    std::filesystem::create_directories("/var/lib/kubelet/disks");
    auto loop = LoopDevice::attach("/var/lib/kubelet/disks/disk.img", 8 << 20, true);
    ASSERT_TRUE(loop) << loop.error().to_string();
    loop_.emplace(std::move(*loop));
  }
  void TearDown() override {
    // Unmounted before the loop device goes, so that it detaches at once.
    for (const auto& point : mount_table::mounts_on_device(mountinfo(), device())) ::umount2(point.c_str(), MNT_DETACH);
    loop_.reset();
    KubeletTree::TearDown();
  }

  const std::string& device() const { return loop_->path(); }

  // No file system is created here, so the attached image must already hold ext4 for the mount to
  // succeed.
  static void mount_device(const std::string& device, const std::string& dir) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::mount(device.c_str(), dir.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
  }
  // A bind mount ignores the file-system type, hence the null. The new mount has the same device
  // as its source, so mounts_on_device lists both.
  static void bind_dir(const std::string& source, const std::string& target) {
    std::filesystem::create_directories(target);
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }
  // The pod's CSI volume mount directory of `volume`.
  static std::string csi_mount(std::string_view volume) {
    return pod("volumes/kubernetes.io~csi/" + std::string(volume) + "/mount");
  }
  static std::string publish_path(std::string_view volume, std::string_view uid) {
    return std::string(kRawBlockPublishDir) + std::string(volume) + "/" + std::string(uid);
  }

  // The coroutine takes the entries as a span, which does not own them. Running it to its end
  // inside this call keeps the caller's vector alive for as long as it is read.
  platform::Result<void> release_on_device(const std::vector<mount_table::MountEntry>& entries) {
    return platform::testing::run(io_, release_csi_mounts_on_device(blocking_, entries, device(), pod("")));
  }

  boost::asio::io_context io_;
  platform::async::BlockingPool blocking_{1};
  std::optional<LoopDevice> loop_;
  platform::fs::RootedDir pod_root_{pod("")};
  shared_types::HostPaths host_;
};

// A raw block volume counts when it is a bind mount whose source carries this pod's uid. The
// expected result names the loop device behind the publish path, not the path alone.
TEST_F(BlockVolumes, AKubeletPublishedDeviceNodeResolvesToItsDevice) {
  const auto uid = shared_types::SandboxId::parse(std::string(kUid));
  ASSERT_TRUE(uid);
  const std::string ours = publish_path("pvc-1", kUid);
  const std::string theirs = publish_path("pvc-1", kOtherUid);
  bind_file(device(), ours);
  bind_file(device(), theirs);
  oci::Spec spec;
  // Each entry is destination, source, options. The first should be kept, with "ro" making it
  // read-only. The second lies under another pod's uid, the third has no bind option, and the last
  // names the publish directory itself, which belongs to no pod.
  spec.mounts = std::vector<oci::Mount>{
      {"/dev/xvda", ours, Strings{"bind", "ro"}},
      {"/dev/xvdb", theirs, Strings{"bind"}},
      {"/dev/xvdc", ours, Strings{"ro"}},  // not a bind mount: not a volume
      {"/dev/xvdd", std::string(kRawBlockPublishDir), Strings{"rbind"}},
  };
  platform::testing::LogCapture logs("info");
  platform::fs::RootedDir publish{std::string(kRawBlockPublishDir)};

  const auto volumes = extract_block_volumes(spec, *uid, publish, host_);
  ASSERT_TRUE(volumes) << volumes.error().to_string();
  EXPECT_EQ(*volumes, (std::vector<BlockVolume>{{device(), ours, "/dev/xvda", true}}));
  EXPECT_TRUE(logs.contains("extract_block_volumes: ignoring cross-pod block source " + theirs));
  EXPECT_TRUE(logs.contains("extract_block_volumes: ignoring cross-pod block source " + std::string(kRawBlockPublishDir)));

  // Once kubelet's bind mount is released the publish path is a plain file.
  ASSERT_TRUE(platform::testing::run(io_, release_csi_mount(blocking_, ours)));
  ASSERT_TRUE(platform::testing::run(io_, release_csi_mount(blocking_, ours)));  // EINVAL counts as done
  // The same spec now fails as a whole instead of dropping the volume: the path is this pod's, but
  // no device stands behind it any more.
  const auto released = extract_block_volumes(spec, *uid, publish, host_);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().to_string(), "cannot resolve block device for " + ours);
}

// The volume is mounted twice from one device, first at the staging directory and then as a bind
// mount in the pod. Both paths are allowed by the release check, one through the plugins directory
// and the other through the pod directory, so both go.
TEST_F(BlockVolumes, AFilesystemVolumeIsReleasedAtItsStagingAndPodPaths) {
  const std::string volume = csi_mount("pv-1");
  mount_device(device(), std::string(kStaging));
  bind_dir(std::string(kStaging), volume);

  const auto resolved = resolve_block_device(pod_root_, mountinfo(), volume, host_);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(*resolved, device());
  // Kept as a snapshot. The second release below reads this outdated table, tries both paths again
  // and succeeds because EINVAL counts as done.
  const auto before = mountinfo();
  EXPECT_EQ(mount_table::mounts_on_device(before, device()), (Strings{std::string(kStaging), volume}));

  ASSERT_TRUE(release_on_device(before));
  EXPECT_TRUE(mount_table::mounts_on_device(mountinfo(), device()).empty());
  // A later container of the pod finds the mounts gone and goes on.
  EXPECT_TRUE(release_on_device(before));
}

// Binding a sub-directory gives the pod path the same device as the whole disk. Handing that
// device to the guest would expose everything beside /pv-123, so the lookup has to notice the
// mount's root and refuse.
TEST_F(BlockVolumes, ASubDirectoryOfAHostDiskIsNeverHandedOver) {
  const std::string volume = csi_mount("pv-1");
  mount_device(device(), std::string(kStaging));
  std::filesystem::create_directories(std::string(kStaging) + "/pv-123");
  bind_dir(std::string(kStaging) + "/pv-123", volume);

  const auto refused = resolve_block_device(pod_root_, mountinfo(), volume, host_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "cannot resolve block device for " + volume +
                ": it is a bind mount of /pv-123 inside its device's file system, not of the whole file system; the "
                "device is not handed over");

  // Mounted outside the pod and the plugins directory too: nothing is released.
  mount_device(device(), "/var/lib/elsewhere");
  const auto entries = mountinfo();
  // Two of the three mount points would pass the check, and they come before the foreign one in
  // the table. That they are still there afterwards shows that checking ends before unmounting
  // starts.
  const auto kept = release_on_device(entries);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().to_string(), "device " + device() +
                                          " is also mounted at /var/lib/elsewhere, outside this pod's directory and "
                                          "the kubelet plugins directory; nothing was unmounted");
  EXPECT_EQ(mount_table::mounts_on_device(mountinfo(), device()),
            (Strings{std::string(kStaging), volume, "/var/lib/elsewhere"}));
}

// Four ways in which a path leads to no device, each with its own explanation: no mount there, a
// file system without a block device, a table without entries, and a path that cannot be examined.
TEST_F(BlockVolumes, SaysWhyTheMountTableNamesNoDevice) {
  // A directory on the disk's file system, itself no mount point.
  mount_device(device(), pod("volumes/kubernetes.io~csi"));
  const std::string unmounted = csi_mount("pv-1");
  std::filesystem::create_directories(unmounted);
  const std::string on_tmpfs = csi_mount("pv-2");
  tmpfs(on_tmpfs);
  const auto entries = mountinfo();
  struct Case {
    std::string path;
    std::vector<mount_table::MountEntry> entries;
    std::string text;
  } const cases[] = {
      {unmounted, entries,
       "nothing is mounted there (it shares a device with its parent directory), so it has no backing block device; "
       "the path currently resolves to " +
           device() +
           ", which is the parent instance's own filesystem, not the volume. A CSI mount was likely already released "
           "and the CSI driver re-published the plain staging directory"},
      {on_tmpfs, entries, "found: tmpfs)"},
      {on_tmpfs, {}, "found: no entries at all)"},
      {csi_mount("missing"), entries, "cannot stat it: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto resolved = block_device_from_mountinfo(c.entries, pod_root_, c.path);
    ASSERT_FALSE(resolved) << c.path;
    const std::string text = describe(resolved.error());
    // Two cases match in full. The tmpfs cases start with a device number that differs between
    // runs, so there the fixed beginning and end are compared.
    EXPECT_TRUE(text == c.text || (text.ends_with(c.text) && text.starts_with("it is mounted on device "))) << text;
  }
}

// The volume id leads to a by-id link, whose name lacks the hyphen: vol-0123456789abcdef0 becomes
// vol0123456789abcdef0. That link is tried before the mount table, and its failure is reported
// just when the table gives no device either.
TEST_F(BlockVolumes, AByIdLinkOfAVolumeIdComesFirstAndShowsOnlyWhenTheMountTableFailsToo) {
  const std::string root = "/var/lib/kubelet/host";
  const shared_types::HostPaths host(root);
  // /dev/null is a character device, so the link resolves but is refused as not being a block
  // device.
  link(root + std::string(kKwjByIdPrefix) + "vol0123456789abcdef0", "/dev/null");
  const std::string mounted = csi_mount("pv-1");
  const std::string unmounted = csi_mount("pv-2");
  mount_device(device(), mounted);
  std::filesystem::create_directories(unmounted);
  for (const auto& source : {mounted, unmounted}) {
    // The file goes beside the mount directory, not into it. For the mounted volume it therefore
    // stays visible, outside the disk's file system.
    file(std::filesystem::path(source).parent_path().string() + "/vol_data.json",
         R"({"driver":"kwj.csi","volumeHandle":"vol-0123456789abcdef0"})");
  }
  const auto entries = mountinfo();

  // The bad link is passed over silently, because the mount table knows the device.
  const auto found = resolve_block_device(pod_root_, entries, mounted, host);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, device());
  // Nothing is mounted at this path, so the error has to carry both reasons, by-id first.
  const auto failed = resolve_block_device(pod_root_, entries, unmounted, host);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "cannot resolve block device for " + unmounted +
      " (by-id: resolved path /dev/null for vol-0123456789abcdef0 is not a block device; mountinfo: nothing is mounted "
      "there"))
      << failed.error().message();

  // A link to the device itself wins over the mount table.
  std::filesystem::remove(root + std::string(kKwjByIdPrefix) + "vol0123456789abcdef0");
  link(root + std::string(kKwjByIdPrefix) + "vol0123456789abcdef0", device());
  // The mount table still has nothing for this path, so success can come from the link alone.
  const auto by_id = resolve_block_device(pod_root_, entries, unmounted, host);
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  EXPECT_EQ(*by_id, device());
}

}  // namespace
}  // namespace kelvo::shim::csi
