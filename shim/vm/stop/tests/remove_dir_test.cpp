/*
 * Checks the removal of a directory tree where it could do harm or get stuck: links that lead out
 * of the tree, mounts, read-only file systems and extreme depth. Most tests go through the
 * retrying coroutine on a manual clock, which shows how long it waited. The depth test calls
 * remove_tree directly, on a thread whose stack size it sets itself.
 */
#include "shim/vm/stop/remove_dir.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/fs/unique_fd.hpp"
#include "platform/testing/host_tree.hpp"
#include "shim/vm/stop/tests/clock_driver.hpp"
#include "shim/vm/stop/tests/test_mounts.hpp"

namespace kelvo::shim::vm::stop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RemoveDir : public ::testing::Test {
 protected:
  testing::Timed<std::expected<void, std::error_code>> remove(const fs::path& dir) {
    VmServices services(shared_types::HostPaths(), pool_, clock_);
    // The services are passed by reference and live until this call has run the removal to its
    // end.
    return testing::run_on_manual_clock(io_, clock_, pool_, remove_dir_with_retry(services, dir));
  }

  platform::testing::HostTree tree_;
  const fs::path dir_ = tree_.paths().root();
  testing::TestMounts mounts_;
  boost::asio::io_context io_;
  platform::async::BlockingPool pool_{2};
  platform::async::ManualClock clock_;
};

TEST_F(RemoveDir, LinksInsideThePointingOutAreRemovedNotFollowed) {
  const fs::path outside = testing::make_dir_with_file(dir_ / "outside");
  const fs::path tree = testing::make_dir_with_file(dir_ / "tree");
  fs::create_directories(tree / "a/b");
  fs::create_directory_symlink(outside, tree / "to-dir");
  fs::create_directory_symlink(outside, tree / "a/b/deep-to-dir");
  fs::create_symlink(outside / "keep", tree / "a/to-file");
  // The link sits in tree/a/b, so three steps up lead to the test's root and from there to
  // `outside`.
  fs::create_symlink("../../../outside", tree / "a/b/relative");
  fs::create_symlink(tree / "dangling", tree / "dangling-link");

  auto [removed, elapsed] = remove(tree);
  ASSERT_TRUE(removed) << removed.error().message();
  // symlink_status does not follow links, so a link left in the tree's place would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(RemoveDir, ALinkInPlaceOfTheDirectoryIsRemovedAlone) {
  const fs::path outside = testing::make_dir_with_file(dir_ / "outside");
  fs::create_directory_symlink(outside, dir_ / "link");

  // The open refuses a link as its last path component, and remove_tree then unlinks the link
  // itself.
  auto [removed, elapsed] = remove(dir_ / "link");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(RemoveDir, MissingDirectoryCountsAsRemoved) {
  auto [removed, elapsed] = remove(dir_ / "never-made");
  EXPECT_TRUE(removed) << removed.error().message();
}

TEST_F(RemoveDir, BusyIsRetriedFiveTimesOtherErrorsNever) {
  // A mount at the directory itself is busy for good; one inside a read-only
  // mount cannot go at all.
  const fs::path busy = dir_ / "busy";
  ASSERT_TRUE(mounts_.tmpfs(busy)) << std::strerror(errno);
  std::ofstream(busy / "in-tmpfs") << "x";
  const fs::path read_only = dir_ / "ro";
  fs::create_directories(read_only / "dir");
  ASSERT_TRUE(mounts_.bind(read_only, read_only)) << std::strerror(errno);
  // The bind mount can be made read-only on its own. The directory in it is empty, so the removal
  // fails at rmdir with EROFS, which is not in the retried set.
  ASSERT_EQ(::mount(nullptr, read_only.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  struct Case {
    fs::path dir;
    int error;
    platform::async::Duration elapsed;
  };
  const Case cases[] = {
      {busy, EBUSY, 1250ms},  // 50 + 100 + 200 + 400 + 500
      {read_only / "dir", EROFS, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Both cases share one clock, but elapsed counts from the start of each run, so the first
    // case's 1250 ms do not show in the second.
    auto [removed, elapsed] = remove(c.dir);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().value(), c.error);
    EXPECT_EQ(elapsed, c.elapsed);
  }
  // The file is still there after six attempts, so the mount was refused before anything in it was
  // deleted.
  EXPECT_TRUE(fs::exists(busy / "in-tmpfs"));
}

TEST_F(RemoveDir, DeepTreeNeedsNoDeepStack) {
  // Deeper than any path can name, as the tree's owner may make it; removed
  // on a thread whose stack holds a few hundred directory levels at most.
  constexpr int kDepth = 1000;
  // On a tmpfs: directory removal on a disk is slow.
  ASSERT_TRUE(mounts_.tmpfs(dir_ / "fast")) << std::strerror(errno);
  const fs::path tree = testing::make_dir_with_file(dir_ / "fast/deep");
  platform::fs::UniqueFd level(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kDepth && level; ++i) {
    ASSERT_EQ(::mkdirat(level.get(), "d", 0700), 0) << std::strerror(errno);
    // Going down by descriptor avoids ever naming the whole path. The assignment replaces the
    // previous level's descriptor, so building the tree does not hold one for each level.
    level = platform::fs::UniqueFd(::openat(level.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // A failed openat ends the loop early and is caught here.
  ASSERT_TRUE(level);
  level = platform::fs::UniqueFd();

  struct Job {
    fs::path dir;
    std::error_code result;
  } job{tree, {}};
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  // 64 KiB for 1001 directories is about 65 bytes each, too little for one stack frame per level.
  // The walk does hold a descriptor for each open level, so a greater depth also needs a higher
  // descriptor limit.
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    auto* job = static_cast<Job*>(arg);
    job->result = remove_tree(job->dir);
    return nullptr;
  };
  // The thread gets a pointer to this function's local job, which is read only after the join.
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, &job), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);

  EXPECT_FALSE(job.result) << job.result.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
}

}  // namespace
}  // namespace kelvo::shim::vm::stop
