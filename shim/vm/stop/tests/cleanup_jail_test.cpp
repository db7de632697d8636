/*
 * Runs cleanup_jail on real directories, with real tmpfs and bind mounts or with a hand-written
 * mount table, and checks what is left on disk and which error comes back. Time is a manual clock
 * that moves only while the work waits on it, so the elapsed times are exact sums of the pauses
 * taken. The "keep" files show whether a directory was emptied, including those outside the jail
 * that a bind mount makes reachable.
 */
#include "shim/vm/stop/cleanup_jail.hpp"

#include <fcntl.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "shim/vm/stop/tests/clock_driver.hpp"
#include "shim/vm/stop/tests/test_mounts.hpp"

namespace kelvo::shim::vm::stop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
template <class T>
using Timed = testing::Timed<T>;

// Holds one jail and one data directory per test. Members are destroyed in reverse order, so
// mounts_ goes before tree_, and the clock and pool go before both.
class CleanupJail : public ::testing::Test {
 protected:
  // Real mounts need the private namespace; the table may also be a file of the test's.
  void SetUp() override {
    jail_ = testing::make_dir_with_file(dir_ / "glowspindle/sandbox0001");
    data_ = testing::make_dir_with_file(dir_ / "sandbox0001");
    fs::create_directories(jail_ / "root/run");
  }

  Timed<std::expected<void, CleanupError>> cleanup(shared_types::HostPaths paths = {}) {
    // cleanup_jail keeps only a reference to the services; this local is enough because the call
    // below returns after the work has finished.
    VmServices services(std::move(paths), pool_, clock_);
    return testing::run_on_manual_clock(io_, clock_, pool_, cleanup_jail(services, jail_, data_));
  }

  // A mount table that always lists `mount_point`, as a mount that never detaches would.
  shared_types::HostPaths table_listing(const fs::path& mount_point) {
    fs::create_directories(dir_ / "host/proc/self");
    // The fifth field is the mount point, the one the clean-up compares with its directory. The
    // root entry lies above the jail and so never counts as left under it.
    std::ofstream(dir_ / "host/proc/self/mountinfo")
        << "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
        << fmt::format("2 1 0:50 / {} rw - tmpfs tmpfs rw\n", mount_point.string());
    return shared_types::HostPaths(dir_ / "host");
  }

  platform::testing::HostTree tree_;
  const fs::path dir_ = tree_.paths().root();
  testing::TestMounts mounts_;
  fs::path jail_;
  fs::path data_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
  platform::async::ManualClock clock_;
};

TEST_F(CleanupJail, WithoutMountsRemovesBothAtOnce) {
  auto [result, elapsed] = cleanup();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(fs::exists(jail_));
  EXPECT_FALSE(fs::exists(data_));
  // The first table read already finds nothing under the jail, so no pause is taken.
  EXPECT_EQ(elapsed, 0ms);
}

TEST_F(CleanupJail, MissingDirectoriesCountAsRemoved) {
  fs::remove_all(jail_);
  fs::remove_all(data_);
  auto [result, elapsed] = cleanup();
  EXPECT_TRUE(result) << result.error().to_string();
}

TEST_F(CleanupJail, UnmountsWhatItFindsThenRemoves) {
  const fs::path overlay = jail_ / "root/overlay";
  ASSERT_TRUE(mounts_.tmpfs(overlay)) << std::strerror(errno);
  // Content inside the mount must not hinder the detach.
  std::ofstream(overlay / "in-tmpfs") << "x";
  // A file held open keeps the mount busy: only the lazy detach takes it away.
  const fs::path busy = jail_ / "root/busy";
  ASSERT_TRUE(mounts_.tmpfs(busy)) << std::strerror(errno);
  platform::fs::UniqueFd held(::open((busy / "held").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);

  // The first round unmounts both, and the second read, after a pause of zero, lets the removal
  // begin.
  auto [result, elapsed] = cleanup();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_FALSE(fs::exists(jail_));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(elapsed, 0ms);  // found again after the zero pause: gone
}

TEST_F(CleanupJail, MountThatNeverDetachesKeepsTheJail) {
  // Only a plain directory: unmounting it fails with EINVAL, while the written table goes on
  // listing it.
  const fs::path stuck = jail_ / "root/overlay";
  fs::create_directories(stuck);
  platform::testing::LogCapture logs;

  auto [result, elapsed] = cleanup(table_listing(stuck));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CleanupError::Kind::MountsRemaining);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("1 mount(s) under {} did not detach within 500ms: [\"{}\"]", jail_.string(), stuck.string()));
  // One pause of zero and ten of 50 ms reach the 500 ms bound.
  EXPECT_EQ(elapsed, 500ms);
  EXPECT_TRUE(fs::exists(jail_ / "keep"));
  // The table lists no mount under the data directory, so it goes although the jail stays.
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_TRUE(
      logs.contains(fmt::format("try_umount: lazy detach of {} failed: EINVAL: Invalid argument", stuck.string())));
}

TEST_F(CleanupJail, DataDirWithAMountStaysWhenJailMountsRemain) {
  const fs::path outside = testing::make_dir_with_file(dir_ / "outside");
  // The bind mount is real as well as listed, so a removal that went into it would delete the file
  // in `outside`.
  ASSERT_TRUE(mounts_.bind(outside, data_ / "bound")) << std::strerror(errno);
  fs::create_directories(dir_ / "host/proc/self");
  // One entry under each directory: the first keeps the jail, the second makes the check of the
  // data directory keep that too.
  std::ofstream(dir_ / "host/proc/self/mountinfo")
      << fmt::format("2 1 0:50 / {} rw - tmpfs tmpfs rw\n", (jail_ / "root/overlay").string())
      << fmt::format("3 1 0:51 / {} rw - tmpfs tmpfs rw\n", (data_ / "bound").string());

  auto [result, elapsed] = cleanup(shared_types::HostPaths(dir_ / "host"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CleanupError::Kind::MountsRemaining);
  EXPECT_TRUE(fs::exists(data_ / "keep"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(CleanupJail, UnreadableMountTableRemovesNothing) {
  platform::testing::LogCapture logs;
  // There is no mountinfo below this root, so each read fails.
  auto [result, elapsed] = cleanup(shared_types::HostPaths(dir_ / "no-proc"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), CleanupError::Kind::MountinfoUnreadable);
  // A failed read is retried like a remaining mount, up to the same bound.
  EXPECT_EQ(elapsed, 500ms);
  EXPECT_TRUE(fs::exists(jail_ / "keep"));
  EXPECT_TRUE(fs::exists(data_ / "keep"));
  EXPECT_TRUE(logs.contains("wait_for_no_mounts: retrying mountinfo read: read /proc/self/mountinfo: "));
}

TEST_F(CleanupJail, MountUnderDataDirIsRetriedAsBusyAndNeverEntered) {
  // Nothing under the jail, so the data directory is not checked for mounts
  // first: its removal must stop at the mount instead of emptying it.
  const fs::path outside = testing::make_dir_with_file(dir_ / "outside");
  ASSERT_TRUE(mounts_.bind(outside, data_ / "bound")) << std::strerror(errno);

  auto [result, elapsed] = cleanup();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug_string(),
            fmt::format(R"(RemoveDir {{ path: "{}", source: Os {{ code: 16, message: "Device or resource busy" }} }})",
                        data_.string()));
  EXPECT_EQ(elapsed, 1250ms);  // 50 + 100 + 200 + 400 + 500: six attempts
  // The two removals are independent: the jail goes although the data directory's removal fails.
  EXPECT_FALSE(fs::exists(jail_));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(CleanupJail, WhenBothRemovalsFailTheJailIsNamed) {
  // A read-only file system above both directories: EROFS is not retried.
  const fs::path base = dir_ / "ro";
  fs::create_directories(base / "glowspindle/sandbox0001");
  fs::create_directories(base / "sandbox0001");
  // Binding the directory onto itself makes it a mount of its own, which can be made read-only
  // without changing the file system around it.
  ASSERT_TRUE(mounts_.bind(base, base)) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, base.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  // Replaces the fixture's paths. The mount lies above both directories, not under the jail, so
  // the wait for mounts passes at once and the removals are reached.
  jail_ = base / "glowspindle/sandbox0001";
  data_ = base / "sandbox0001";

  auto [result, elapsed] = cleanup();
  ASSERT_FALSE(result);
  // Both directories are empty, so each removal gets as far as its final rmdir and fails there
  // with error 30; the jail's result is checked first.
  EXPECT_EQ(result.error().to_string(),
            fmt::format("failed to remove dir {}: Read-only file system (os error 30)", jail_.string()));
  EXPECT_EQ(elapsed, 0ms);
}

}  // namespace
}  // namespace kelvo::shim::vm::stop
