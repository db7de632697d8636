#include "shim/vm/drives/hot_attach.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.hpp"
#include "fakes/vm_monitor/record.hpp"
#include "mount_table/mountinfo_parser.hpp"
#include "platform/fs/files.hpp"
#include "platform/process/child.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::shim::vm::drives {
namespace {

namespace asio = boost::asio;

// Registered during static initialisation, so it is in place before the tests run. Googletest
// takes ownership of the pointer.
const auto* const kPrivateMounts = ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts);

// Differs from root's 0, so a changed owner can be told from the owner the files are created with.
constexpr std::uint32_t kJailId = 4242;

config::RuntimeConfig config_under(const std::filesystem::path& base) {
  config::RuntimeConfig config;
  config.data_base_dir = base.string();
  return config;
}

// The options of each mount at `mount_point` in this process's mount table, bottom first.
std::vector<mount_table::MountOptions> mounts_at(const std::filesystem::path& mount_point) {
  // Failures throw because googletest's ASSERT macros only work in functions returning void.
  const auto text = platform::fs::read_file("/proc/self/mountinfo", platform::testing::kFileMaxBytes);
  if (!text) throw std::runtime_error(text.error().to_string());
  const auto entries = mount_table::parse_mountinfo(*text);
  if (!entries) throw std::runtime_error(entries.error().to_string());
  std::vector<mount_table::MountOptions> found;
  for (const auto& entry : *entries) {
    // Mounts stacked on one path each have an entry of their own, so a size of 1 proves that an
    // earlier mount was removed and not merely covered.
    if (entry.mount_point == mount_point) found.push_back(entry.mount_options);
  }
  return found;
}

bool locked_down(const mount_table::MountOptions& options) {
  return options.contains("nosuid") && options.contains("nodev") && options.contains("noexec");
}

// Uses lstat so that a symbolic link is reported as itself and cannot pass for the file it points
// to.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
  return st;
}

// A Glowspindle backend whose jail root lies in a fresh directory, with the VM
// monitor stand-in serving its API socket and recording what it receives.
class HotAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API socket is run/glowspindle.socket under the jail root, so its parent directory must
    // exist before the monitor binds it.
    std::filesystem::create_directories(jail_.jail_root / "run");
    std::filesystem::create_directories(host_);
    platform::process::Command command(
        {build_paths::kFakeVmMonitorExecutable, "--api-sock", jail_.api_socket_path.native()});
    // Googletest calls SetUp after the whole fixture is constructed, so variables that a derived
    // fixture's constructor puts in env_ still reach the monitor.
    command.env = env_;
    command.env["KELVO_FAKE_VM_RECORD"] = record_.native();
    monitor_.emplace(platform::testing::spawn_ready(io_, std::move(command)));
  }

  // The body runs before the members are destroyed, so the mounts are detached while tree_ still
  // exists. The monitor goes first, and MNT_DETACH works even on a mount that is still in use.
  ~HotAttachTest() override {
    monitor_.reset();
    for (const auto& mount : bind_mounts()) ::umount2(mount.c_str(), MNT_DETACH);
  }

  // Runs one attach to completion. An empty host_path asks for a change to the drive's settings
  // without a new file.
  std::expected<void, VmError> attach(std::string drive_id, std::optional<std::filesystem::path> host_path,
                                      std::optional<DriveRateLimit> rate_limit = std::nullopt) {
    return platform::testing::run(
        io_, attach_drive(jail_, drives_, dmb_size_mib_, std::move(drive_id), std::move(host_path), rate_limit));
  }

  // The requests the monitor received, as "METHOD path body".
  std::vector<std::string> requests() {
    // Bodies are kept as raw text, so the expected strings also pin the key order and the absence
    // of optional keys.
    std::vector<std::string> seen;
    for (const auto& line : fakes::vm_monitor::read_records(record_)) {
      seen.push_back(line["method"].get<std::string>() + " " + line["path"].get<std::string>() + " " +
                     line["body"].get<std::string>());
    }
    // Makes this a consuming read: requests already returned are not returned again.
    std::filesystem::remove(record_);
    return seen;
  }

  // Creates parent directories, so a test can have two files of one name, such as one/a.img and
  // two/a.img.
  std::filesystem::path host_file(const std::string& relative, std::string_view content) {
    const auto path = host_ / relative;
    std::filesystem::create_directories(path.parent_path());
    if (!platform::fs::write_file(path, content)) throw std::runtime_error("write " + path.string());
    return path;
  }

  // Copies the list while the temporary guard is still held. No attach is running between calls to
  // attach(), so trying the lock once is enough.
  std::vector<std::string> bind_mounts() { return *drives_.bind_mounts.try_lock().value(); }

  std::map<std::string, std::optional<std::string>> env_;
  asio::io_context io_;
  platform::testing::HostTree tree_;
  // Members initialise in declaration order: dir_ needs tree_, and host_, record_ and jail_ need
  // dir_.
  std::filesystem::path dir_ = tree_.paths().root();
  std::filesystem::path host_ = dir_ / "host";
  std::filesystem::path record_ = dir_ / "record.jsonl";
  const VmJail jail_{config_under(dir_ / "base"), "0123456789ab", kJailId};
  AttachedDrives drives_;
  // While unset, the PUT body carries no dmb_size_mib key.
  std::optional<std::uint32_t> dmb_size_mib_;
  std::optional<platform::process::Child> monitor_;
};

using Requests = std::vector<std::string>;

TEST_F(HotAttachTest, FirstAttachPutsLaterOnesPatchAndNodesAreBindMountedLockedDown) {
  dmb_size_mib_ = 8;
  const auto a = host_file("one/a.img", "a");
  const auto b = host_file("one/b.img", "b");
  const auto other_a = host_file("two/a.img", "other");

  ASSERT_TRUE(attach("image_0", a));
  const auto node_a = jail_.jail_root / "a.img";
  // The owner changes on the host file itself, because a bind mount shares its inode instead of
  // copying it.
  EXPECT_EQ(stat_of(a).st_uid, kJailId);
  EXPECT_EQ(stat_of(node_a).st_ino, stat_of(a).st_ino);
  const auto mounted = mounts_at(node_a);
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_TRUE(locked_down(mounted[0]));

  ASSERT_TRUE(attach("image_0", b));
  ASSERT_TRUE(attach("image_0", a));  // the node is in place: nothing is mounted again
  // Another file of the same name replaces the node.
  ASSERT_TRUE(attach("image_1", other_a));
  // The node now shows the inode of two/a.img, although its path in the jail is unchanged.
  EXPECT_EQ(stat_of(node_a).st_ino, stat_of(other_a).st_ino);
  EXPECT_EQ(mounts_at(node_a).size(), 1u);  // the first bind mount went
  EXPECT_EQ(mounts_at(jail_.jail_root / "b.img").size(), 1u);

  // Sorted because the test does not depend on the order in which mounts are recorded.
  std::vector<std::string> mounts = bind_mounts();
  std::ranges::sort(mounts);
  EXPECT_EQ(mounts, (std::vector<std::string>{node_a.string(), (jail_.jail_root / "b.img").string()}));
  // PUT or PATCH depends on the drive id, not on the file: image_1 starts with a PUT although
  // a.img was attached before. Paths are bare file names because the monitor is chrooted in the
  // jail root. The dmb size is sent only with the PUT.
  EXPECT_EQ(requests(),
            (Requests{R"(PUT /drives/image_0 {"drive_id":"image_0","path_on_host":"a.img","is_root_device":false,)"
                      R"("is_read_only":false,"cache_type":"Writeback","dmb_size_mib":8})",
                      R"(PATCH /drives/image_0 {"drive_id":"image_0","path_on_host":"b.img"})",
                      R"(PATCH /drives/image_0 {"drive_id":"image_0","path_on_host":"a.img"})",
                      R"(PUT /drives/image_1 {"drive_id":"image_1","path_on_host":"a.img","is_root_device":false,)"
                      R"("is_read_only":false,"cache_type":"Writeback","dmb_size_mib":8})"}));
}

TEST_F(HotAttachTest, AFileInTheJailRootOnlyChangesOwner) {
  const auto placeholder = jail_.jail_root / "image_0.bin";
  ASSERT_TRUE(platform::fs::write_file(placeholder, std::string(4096, '\0')));
  // An unchanged inode after both attaches shows that the file was neither replaced nor recreated.
  const auto inode = stat_of(placeholder).st_ino;
  ASSERT_TRUE(attach("image_0", placeholder));
  ASSERT_TRUE(attach("image_0", placeholder));
  EXPECT_EQ(stat_of(placeholder).st_ino, inode);
  EXPECT_EQ(stat_of(placeholder).st_uid, kJailId);
  // The file is already visible to the monitor, so no mount is made and none is recorded for later
  // removal.
  EXPECT_TRUE(mounts_at(placeholder).empty());
  EXPECT_TRUE(bind_mounts().empty());
  EXPECT_EQ(requests(), (Requests{R"(PUT /drives/image_0 {"drive_id":"image_0","path_on_host":"image_0.bin",)"
                                  R"("is_root_device":false,"is_read_only":false,"cache_type":"Writeback"})",
                                  R"(PATCH /drives/image_0 {"drive_id":"image_0","path_on_host":"image_0.bin"})"}));
}

TEST_F(HotAttachTest, ADeviceGetsANodeOfItsOwnThatLaterAttachesKeep) {
  const std::filesystem::path device = "/dev/null";
  const auto node = jail_.jail_root / "null";
  ASSERT_TRUE(attach("image_0", device));
  const auto made = stat_of(node);
  EXPECT_TRUE(S_ISCHR(made.st_mode));
  // The mask drops the file type bits and keeps the permissions, which must let only the owner
  // read and write.
  EXPECT_EQ(made.st_mode & 07777, 0600u);
  EXPECT_EQ(made.st_rdev, stat_of(device).st_rdev);
  EXPECT_EQ(made.st_uid, kJailId);

  // Resets the owner so that the next attach has something to correct. The unchanged inode then
  // shows that it chowned the existing node and did not make a new one.
  ASSERT_EQ(::chown(node.c_str(), 0, 0), 0);
  ASSERT_TRUE(attach("image_0", device));
  EXPECT_EQ(stat_of(node).st_ino, made.st_ino);
  EXPECT_EQ(stat_of(node).st_uid, kJailId);

  // A node of the other type with the same number is not the same device.
  ASSERT_TRUE(std::filesystem::remove(node));
  // A character and a block device may share a device number, so comparing st_rdev alone would
  // keep this wrong node.
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, made.st_rdev), 0);
  ASSERT_TRUE(attach("image_0", device));
  EXPECT_TRUE(S_ISCHR(stat_of(node).st_mode));
  EXPECT_TRUE(bind_mounts().empty());
}

// A zero leaves its part out: {0, 0} sends an empty rate_limiter, {0, 5} sends only ops with size
// 5, and no limit at all omits the key. Each request is a PATCH, although this drive id never had
// a PUT.
TEST_F(HotAttachTest, WithoutAHostPathOnlyTheRateLimiterIsPatched) {
  ASSERT_TRUE(attach("overlay", std::nullopt, DriveRateLimit{0, 0}));
  ASSERT_TRUE(attach("overlay", std::nullopt, DriveRateLimit{0, 5}));
  ASSERT_TRUE(attach("overlay", std::nullopt));
  EXPECT_EQ(requests(), (Requests{R"(PATCH /drives/overlay {"drive_id":"overlay","rate_limiter":{}})",
                                  R"(PATCH /drives/overlay {"drive_id":"overlay","rate_limiter":)"
                                  R"({"ops":{"size":5,"refill_time":1000}}})",
                                  R"(PATCH /drives/overlay {"drive_id":"overlay"})"}));
}

TEST_F(HotAttachTest, RefusesPathsThatNameNoUsableFile) {
  // The filename of a path ending in ".." is ".." itself, which must not become a node name. The
  // last case gives its length, 11, to keep the NUL and the x after it; cut at the NUL, the path
  // would name /dev/null, which exists.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/", "no filename in /"},
      {host_ / "..", "no filename in " + (host_ / "..").string()},
      {host_ / "missing.img", "stat " + (host_ / "missing.img").string() + ": No such file or directory (os error 2)"},
      {std::string("/dev/null\0x", 11), std::string("stat /dev/null") + '\0' + "x: Invalid argument (os error 22)"},
  };
  for (const auto& [path, text] : cases) {
    const auto refused = attach("image_0", path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind(), VmError::Kind::Api);
    EXPECT_EQ(refused.error().to_string(), "API request failed: " + text);
  }
  // Each refusal comes before the monitor is contacted.
  EXPECT_TRUE(requests().empty());
}

TEST_F(HotAttachTest, ALinkInTheJailRootIsRemovedNotFollowed) {
  const auto outside = host_file("outside.img", "host");
  // Covers a link to a regular file and a link to a device, since these two kinds are otherwise
  // attached in different ways.
  for (const std::filesystem::path& destination : {outside, std::filesystem::path("/dev/null")}) {
    const auto link = jail_.jail_root / "image_0.bin";
    std::filesystem::create_symlink(destination, link);
    const auto refused = attach("image_0", link);
    // With the link removed, nothing is left at the path, so the chown that follows reports
    // ENOENT.
    ASSERT_FALSE(refused) << destination;
    EXPECT_EQ(refused.error().to_string(),
              "API request failed: chown " + link.string() + ": ENOENT: No such file or directory");
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0) << destination;  // no link, and no device node either
  }
  // Still root's, so the chown did not reach the file through the link.
  EXPECT_EQ(stat_of(outside).st_uid, 0u);
  EXPECT_TRUE(mounts_at(outside).empty());
  EXPECT_TRUE(bind_mounts().empty());
  EXPECT_TRUE(requests().empty());
}

class RefusingMonitorTest : public HotAttachTest {
 protected:
  // Set in the constructor because SetUp copies env_ into the monitor's command.
  RefusingMonitorTest() {
    env_ = {{"KELVO_FAKE_VM_REPLY_PATH", "/drives/image_0"},
            {"KELVO_FAKE_VM_REPLY_STATUS", "400"},
            {"KELVO_FAKE_VM_REPLY_BODY", "no"}};
  }
};

TEST_F(RefusingMonitorTest, ARefusedPutLeavesTheNodeAndTheDriveUnknown) {
  const auto a = host_file("a.img", "a");
  // The second round shows what the first refusal left behind.
  for (int i = 0; i < 2; ++i) {
    const auto refused = attach("image_0", a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "API request failed: PUT /drives/image_0: 400 Bad Request - no");
  }
  // One entry after two attaches: the second found the node in place and mounted nothing more.
  EXPECT_EQ(bind_mounts(), (std::vector<std::string>{(jail_.jail_root / "a.img").string()}));
  const auto lines = requests();
  ASSERT_EQ(lines.size(), 2u);
  // A second PUT, not a PATCH, shows that a refused drive is not remembered as attached.
  EXPECT_TRUE(lines[1].starts_with("PUT /drives/image_0 ")) << lines[1];
}

TEST(BindMountIntoJail, CreatesTheTargetAndLocksTheMountDown) {
  const platform::testing::HostTree tree;
  const auto& dir = tree.paths().root();
  const auto source = dir / "source";
  const auto target = dir / "target";
  ASSERT_TRUE(platform::fs::write_file(source, "data"));
  // The target does not exist yet, so the call has to create it before mounting.
  ASSERT_TRUE(bind_mount_into_jail(source, target));
  const auto mounted = mounts_at(target);
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_TRUE(locked_down(mounted[0]));
  EXPECT_EQ(platform::fs::read_file(target, platform::testing::kFileMaxBytes).value(), "data");
  ::umount2(target.c_str(), MNT_DETACH);

  const auto missing = bind_mount_into_jail(dir / "missing", dir / "target2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "API request failed: bind mount " + (dir / "missing").string() + " -> " +
                                             (dir / "target2").string() + ": No such file or directory (os error 2)");
}

TEST(BindMountIntoJail, NeverMountsThroughALinkAtTheTarget) {
  const platform::testing::HostTree tree;
  const auto& dir = tree.paths().root();
  const auto source = dir / "source";
  const auto outside = dir / "outside";
  ASSERT_TRUE(platform::fs::write_file(source, "image"));
  ASSERT_TRUE(platform::fs::write_file(outside, "host file"));
  // Following the first link would cover the outside file with a mount; following the second would
  // create a file at nowhere.
  const std::pair<std::filesystem::path, std::filesystem::path> links[] = {
      {dir / "to-existing", outside},
      {dir / "dangling", dir / "nowhere"},
  };
  for (const auto& [target, destination] : links) {
    std::filesystem::create_symlink(destination, target);
    const auto refused = bind_mount_into_jail(source, target);
    ASSERT_FALSE(refused) << target;
    // Error 40 is ELOOP, which open gives when told not to follow a link in the last path
    // component.
    EXPECT_EQ(refused.error().to_string(), "IO error: Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(mounts_at(destination).empty()) << destination;
  }
  EXPECT_EQ(platform::fs::read_file(outside, platform::testing::kFileMaxBytes).value(), "host file");
  // exists() follows links, but this path is the link's destination, so false means that nothing
  // was created there.
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace kelvo::shim::vm::drives
