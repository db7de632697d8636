/*
 * Builds overlay images with the real disk tools and checks the file left behind. The fixture
 * drives the creation coroutine on an io_context and a one-worker pool, and the tests then read
 * the result back as raw bytes, through stat, or with sfdisk, partx, sgdisk, debugfs and dumpe2fs.
 * Failures are provoked by shell scripts placed ahead of the real tools in PATH or by swapped
 * files, after which loop devices, mounts and mount directories are looked for. Mounting,
 * attaching loop devices and changing the owner need root.
 */
#include "shim/vm/disk/overlay_image.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/unique_fd.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"
#include "shim/vm/disk/private_partition.hpp"

namespace kelvo::shim::vm::disk {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kUid = 1234;
constexpr std::uint32_t kGid = 5678;
constexpr std::uint64_t kGiBSectors = 2097152;
// A 1 GiB disk ends at sector 2097151. The backup GPT takes the last 33 sectors (32 of entries,
// one header), so the last usable one is 2097152 - 34 = 2097118.
constexpr std::uint64_t kLastUsable = kGiBSectors - 34;

// The image tools mount in a namespace of their own, so nothing reaches the
// host, over a /tmp of their own, so the mount directories found there are
// this program's alone.
[[maybe_unused]] auto* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A range past the end of the file comes back shortened to what was read, and an unreadable file
// as an empty string, so a comparison with `count` expected zeros fails instead of matching the
// padding.
std::string read_bytes(const stdfs::path& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The prefix has to match the mkdtemp template in MountPoint::create; if the two drift apart, a
// leftover directory goes unseen and the check passes for nothing.
std::vector<std::string> private_dirs() {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with("overlay-private-")) names.push_back(entry.path().string());
  }
  return names;
}

// A shell script found before the real program through PATH while this lives.
class ShadowedProgram {
 public:
  ShadowedProgram(const stdfs::path& dir, const std::string& name, const std::string& body)
      : old_path_(::getenv("PATH")) {
    stdfs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is run; the kernel refuses to execute a file still open for writing.
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    stdfs::permissions(dir / name, stdfs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
  }
  ShadowedProgram(const ShadowedProgram&) = delete;
  ShadowedProgram& operator=(const ShadowedProgram&) = delete;
  // PATH belongs to the whole process, so checks after this object's scope find the real tools
  // again. Two of these alive at once must go in reverse order.
  ~ShadowedProgram() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

class OverlayImageTest : public ::testing::Test {
 protected:
  std::expected<void, VmError> create(std::uint64_t size_mib, bool format_overlay,
                                      IntegrityMode mode = IntegrityMode::None) {
    return platform::testing::run(io_, create_overlay_image(pool_, image(), size_mib, format_overlay, mode, kUid, kGid),
                                  std::chrono::seconds(60));
  }

  // Standard output of a tool; fails the test on an unsuccessful exit.
  std::string tool(std::vector<std::string> argv) {
    auto result = platform::testing::run(io_, platform::process::output(platform::process::Command(std::move(argv)),
                                                                        platform::testing::kCommandOutputMaxBytes));
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; hence
    // the early return before the result is dereferenced.
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) return {};
    EXPECT_TRUE(result->status.success()) << result->err;
    return result->out;
  }

  nlohmann::json partition_table() {
    return nlohmann::json::parse(tool({"sfdisk", "--json", image().string()}))["partitiontable"];
  }

  // A device another process happens to hold open (anything probing loop
  // devices) stays until that process lets go, marked to detach on its last
  // close; any other device over `file` was never detached.
  void expect_no_loop_device_over(const stdfs::path& file) {
    // AUTOCLEAR shows 1 for a device that detaches on its last close and 0 for one that stays.
    // With no device the list is empty, so a '0' anywhere is the failure.
    const std::string autoclear = tool({"losetup", "--list", "--noheadings", "-O", "AUTOCLEAR", "-j", file.string()});
    EXPECT_EQ(autoclear.find('0'), std::string::npos) << "attached and not detaching: " << autoclear;
  }

  // No loop device, mount or mount directory outlives the call.
  void expect_nothing_left() {
    expect_no_loop_device_over(image());
    EXPECT_EQ(read_text("/proc/self/mountinfo").find("overlay-private-"), std::string::npos);
    EXPECT_EQ(private_dirs(), std::vector<std::string>());
  }

  stdfs::path image() const { return dir_ / "overlay.img"; }

  platform::testing::HostTree tree_;
  stdfs::path dir_ = tree_.paths().root();
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{1};
};

TEST_F(OverlayImageTest, WithoutPrivatePartitionTheDataPartitionFillsTheSparseDisk) {
  auto created = create(1024, false);
  ASSERT_TRUE(created) << created.error().to_string();

  struct stat st {};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // sparse
  EXPECT_EQ(st.st_uid, kUid);
  EXPECT_EQ(st.st_gid, kGid);

  const std::string mbr = read_bytes(image(), 0, 512);
  // The explicit length keeps the zero bytes: built from the literal alone, the string would stop
  // at the first of them and be empty.
  EXPECT_EQ(mbr.substr(446, 16), std::string("\x00\x00\x02\x00\xEE\xFF\xFF\xFF\x01\x00\x00\x00\xFF\xFF\x1F\x00", 16));
  EXPECT_EQ(mbr.substr(510), "\x55\xAA");

  const auto table = partition_table();
  EXPECT_EQ(table["label"], "gpt");
  EXPECT_EQ(table["firstlba"], 34);
  EXPECT_EQ(table["lastlba"], kLastUsable);
  ASSERT_EQ(table["partitions"].size(), 1u);
  const auto& data = table["partitions"][0];
  EXPECT_EQ(data["name"], "STONELANTERN-DATA");
  EXPECT_EQ(data["start"], 2048);
  // 2097118 - 34 + 1 - 2048 = 2095037 sectors from 2048 on, so the partition ends at 2097084, the
  // `kLastUsable - 34` expected from partx below. With a private partition in front, the data
  // partition runs up to kLastUsable itself.
  EXPECT_EQ(data["size"], kLastUsable - 34 + 1 - 2048);
  EXPECT_EQ(data["type"], "0FC63DAF-8483-4772-8E79-3D69D8477DE4");

  EXPECT_EQ(tool({"partx", "--pairs", "-o", "NR,START,END,NAME", image().string()}),
            fmt::format("NR=\"1\" START=\"2048\" END=\"{}\" NAME=\"STONELANTERN-DATA\"\n", kLastUsable - 34));
  const std::string verify = tool({"sgdisk", "-v", image().string()});
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
}

TEST_F(OverlayImageTest, PrivatePartitionIsFormattedAndMarked) {
  auto created = create(1024, true);
  ASSERT_TRUE(created) << created.error().to_string();

  const auto table = partition_table();
  ASSERT_EQ(table["partitions"].size(), 2u);
  const auto& private_part = table["partitions"][0];
  const auto& data = table["partitions"][1];
  EXPECT_EQ(private_part["name"], "STONELANTERN-PRIVATE");
  EXPECT_EQ(private_part["start"], 2048);
  EXPECT_EQ(private_part["size"], 102400);
  EXPECT_EQ(private_part["type"], "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  EXPECT_EQ(data["name"], "STONELANTERN-DATA");
  EXPECT_EQ(data["start"], 104448);
  EXPECT_EQ(data["size"], kLastUsable - 104448 + 1);
  EXPECT_EQ(tool({"partx", "--pairs", "-o", "NR,START,END", image().string()}),
            fmt::format("NR=\"1\" START=\"2048\" END=\"104447\"\nNR=\"2\" START=\"104448\" END=\"{}\"\n", kLastUsable));

  // The private partition starts at 2048 * 512 = 1048576 bytes. The "?offset=" suffix lets debugfs
  // and dumpe2fs open the file system inside the image without a loop device.
  const std::string fs = image().string() + "?offset=1048576";
  const std::string marker = tool({"debugfs", "-R", "stat /early-boot-config.ran", fs});
  EXPECT_NE(marker.find("Type: regular"), std::string::npos) << marker;
  EXPECT_NE(marker.find("Size: 0"), std::string::npos) << marker;
  const std::string super = tool({"dumpe2fs", "-h", fs});
  // 51200 blocks of 1 KiB are exactly the partition's 50 MiB: mkfs.ext4 was held to the loop
  // device's size limit and did not spread over the rest of the image.
  EXPECT_NE(super.find("Block count:              51200"), std::string::npos) << super;

  expect_nothing_left();
  struct stat st {};
  ASSERT_EQ(::stat(image().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUid);
}

// The jail root the image lives in is an overlay mount.
TEST_F(OverlayImageTest, ImagesOnAnOverlayMountAreFormatted) {
  // The image's device and inode numbers must equal those the kernel reports for the loop device,
  // or backed_by refuses it; this shows that they agree on an overlay mount too.
  for (const char* dir : {"lower", "upper", "work", "merged"}) stdfs::create_directory(dir_ / dir);
  const std::string options = fmt::format("lowerdir={},upperdir={},workdir={}", (dir_ / "lower").string(),
                                          (dir_ / "upper").string(), (dir_ / "work").string());
  ASSERT_EQ(::mount("overlay", (dir_ / "merged").c_str(), "overlay", 0, options.c_str()), 0) << std::strerror(errno);
  auto created = platform::testing::run(
      io_, create_overlay_image(pool_, dir_ / "merged" / "overlay.img", 64, true, IntegrityMode::None, kUid, kGid),
      std::chrono::seconds(60));
  // Unmounted before the result is asserted, because a failed ASSERT returns at once and would
  // leave the mount behind. The image is then read from "upper", where the overlay keeps newly
  // written files.
  EXPECT_EQ(::umount((dir_ / "merged").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string marker = tool(
      {"debugfs", "-R", "stat /early-boot-config.ran", (dir_ / "upper" / "overlay.img").string() + "?offset=1048576"});
  EXPECT_NE(marker.find("Type: regular"), std::string::npos) << marker;
}

TEST_F(OverlayImageTest, IntegrityModeSelectsTheDataPartitionType) {
  struct Case {
    IntegrityMode mode;
    const char* type;
  };
  for (const Case& c : {Case{IntegrityMode::None, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
                        Case{IntegrityMode::IntegrityDisk, "B50AECBB-2E04-4932-A725-3B0948094F95"},
                        Case{IntegrityMode::IntegrityMemory, "278F8627-8E77-47DC-8B92-ABEB6ABE817A"}}) {
    auto created = create(64, false, c.mode);
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(partition_table()["partitions"][0]["type"], c.type);
  }
}

TEST_F(OverlayImageTest, HugeImagesCapTheMbrSize) {
  // 2097153 MiB are 4294969344 sectors, more than the 32-bit size field at 446 + 12 = 458 can hold
  // (4294967295), so the field is expected at its maximum.
  auto created = create(2 * 1024 * 1024 + 1, false);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(read_bytes(image(), 458, 4), "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(partition_table()["partitions"][0]["name"], "STONELANTERN-DATA");
}

TEST_F(OverlayImageTest, ImagesTooSmallForTheLayoutFail) {
  struct Case {
    std::uint64_t size_mib;
    bool format_overlay;
    const char* error;
  };
  // 1 MiB is 2048 sectors, so nothing is left for data from sector 2048 on. 51 MiB is 104448
  // sectors: the private partition would need 2048 to 104447, but the last usable sector is 104448
  // - 34 = 104414.
  for (const Case& c :
       {Case{0, false, "API request failed: create GPT: disk of 1 sectors is too small for a GPT"},
        Case{1, false, "API request failed: add DATA partition: partition size must not be zero"},
        Case{51, true, "API request failed: add PRIVATE partition: no free extent holds 102400 sectors"}}) {
    auto created = create(c.size_mib, c.format_overlay);
    ASSERT_FALSE(created) << c.error;
    EXPECT_EQ(created.error().to_string(), c.error);
  }
}

TEST_F(OverlayImageTest, ASecondLaunchReplacesTheImage) {
  ASSERT_TRUE(create(1024, true));
  auto created = create(512, false);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(stdfs::file_size(image()), 512u << 20);
  const auto table = partition_table();
  ASSERT_EQ(table["partitions"].size(), 1u);
  EXPECT_EQ(table["partitions"][0]["name"], "STONELANTERN-DATA");
  // The old ext4 superblock at 1 MiB + 1024 is gone with the old contents.
  EXPECT_EQ(read_bytes(image(), (1 << 20) + 1024, 1024), std::string(1024, '\0'));
}

TEST_F(OverlayImageTest, ALinkInPlaceOfTheImageIsNotFollowed) {
  const stdfs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  stdfs::create_symlink(victim, image());
  auto created = create(64, false);
  ASSERT_FALSE(created);
  // Error 40 is ELOOP, which open gives for a link under O_NOFOLLOW. The unchanged text then shows
  // that the target was neither truncated nor overwritten.
  EXPECT_EQ(created.error().to_string(), "IO error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(victim), "keep");
}

TEST_F(OverlayImageTest, FailingToolsLeaveNoLoopDeviceOrMount) {
  struct Case {
    const char* program;
    const char* error;
  };
  for (const Case& c : {Case{"losetup", "API request failed: losetup: boom\n"},
                        Case{"mkfs.ext4", "API request failed: mkfs.ext4: boom\n"},
                        Case{"mount", "API request failed: mount: boom\n"}}) {
    std::expected<void, VmError> created;
    {
      // Each script gets a directory of its own. In a shared one, the failing losetup of the first
      // case would be found again in the second, which needs the real losetup to get as far as
      // mkfs.ext4.
      const ShadowedProgram failing(dir_ / "bin" / c.program, c.program, "echo boom >&2\nexit 1\n");
      created = create(64, true);
    }
    ASSERT_FALSE(created) << c.program;
    EXPECT_EQ(created.error().to_string(), c.error);
    expect_nothing_left();
  }
}

TEST_F(OverlayImageTest, ALoopDeviceOverAnotherFileIsNeverFormatted) {
  const stdfs::path decoy = dir_ / "decoy";
  std::ofstream(decoy).close();
  stdfs::resize_file(decoy, 64 << 20);
  // Looked up before the script shadows it, since the bare name inside the script would find the
  // script again without end. The script hands "-d" calls to the real program, so the wrongly
  // backed device can still be detached.
  std::string losetup = tool({"sh", "-c", "command -v losetup"});
  losetup.pop_back();
  std::expected<void, VmError> created;
  {
    // As if the image had been swapped for another file before losetup opened it.
    const ShadowedProgram swapping(dir_ / "bin", "losetup",
                                   fmt::format("[ \"$1\" = -d ] && exec {0} \"$@\"\n"
                                               "exec {0} --find --show -o 1048576 --sizelimit 52428800 {1}\n",
                                               losetup, decoy.string()));
    created = create(64, true);
  }
  ASSERT_FALSE(created);
  const std::string error = created.error().to_string();
  EXPECT_TRUE(error.starts_with("API request failed: losetup: /dev/loop")) << error;
  EXPECT_TRUE(error.ends_with(" is not backed by " + image().string())) << error;
  // Formatting at 1 MiB would have put an ext4 superblock at 1 MiB + 1024, within the 4 MiB
  // compared here.
  EXPECT_EQ(read_bytes(decoy, 0, 4 << 20), std::string(4 << 20, '\0'));
  expect_no_loop_device_over(decoy);
  expect_nothing_left();
}

TEST_F(OverlayImageTest, AFilePutInPlaceOfTheHeldImageIsNeverFormatted) {
  ASSERT_TRUE(create(64, false));
  // Opened before the rename, the descriptor stays on the original file and keeps its inode in
  // use, so the new file at the same path cannot share the number that backed_by compares.
  const platform::fs::UniqueFd held(::open(image().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Someone with write access to the jail root swaps the image for a file of their own.
  stdfs::rename(image(), dir_ / "written.img");
  std::ofstream(image()).close();
  stdfs::resize_file(image(), 64 << 20);

  auto formatted = format_private_partition(image(), held.get(), 1 << 20, 50 << 20);
  ASSERT_FALSE(formatted);
  const std::string error = formatted.error().to_string();
  EXPECT_TRUE(error.starts_with("API request failed: losetup: /dev/loop")) << error;
  EXPECT_TRUE(error.ends_with(" is not backed by " + image().string())) << error;
  EXPECT_EQ(read_bytes(image(), 0, 4 << 20), std::string(4 << 20, '\0'));
  expect_nothing_left();
}

}  // namespace
}  // namespace kelvo::shim::vm::disk
