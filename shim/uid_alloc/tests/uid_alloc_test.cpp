/*
 * Checks that sandboxes get distinct uids from 10000 to 60000, each claimed through a lock file
 * named after the uid. The tests plant passwd, group and lock files below a temporary host root,
 * allocate with a fixed offset so that the expected uid is known, and look at what is left on
 * disk. A lease must stay in scope for as long as its uid should count as taken. The later tests
 * cover the sweep of stale files, hostile directory contents and many processes at once.
 */
#include "shim/uid_alloc/uid_alloc.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"

namespace kelvo::shim::uid_alloc {
namespace {

namespace fs = std::filesystem;

// Gives each test a host tree of its own. Only etc is created, so passwd, group and the lock
// directory are missing unless a test makes them.
class UidAlloc : public ::testing::Test {
 protected:
  UidAlloc() { fs::create_directories(root_ / "etc"); }
  ~UidAlloc() override { fs::remove_all(root_); }

  fs::path lock_dir() const { return root_ / "var/lib/kelvo-sandbox/uid-locks"; }
  std::string text_of(const fs::path& path) const {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  // Stands in for the random offset generator, returning the same value on each call; nullopt
  // plays a generator that failed.
  static std::function<std::optional<std::uint32_t>()> fixed(std::optional<std::uint32_t> value) {
    return [value] { return value; };
  }

  // The process id keeps test processes running side by side apart. This member must stay above
  // paths_, which is initialized from it.
  fs::path root_ = fs::path("/tmp") / ("kuid-" + std::to_string(::getpid()));
  shared_types::HostPaths paths_{root_};
};

TEST_F(UidAlloc, ListedIdsAreNeverHandedOut) {
  // Offset 0 starts at 10000, which passwd lists, despite the line before it ending in \r\n.
  // "+10001" also counts as a listed id, and group takes 10002, so 10003 is the first free one.
  // The negative, missing, empty and too large ids are passed over without failing the allocation.
  std::ofstream(root_ / "etc/passwd") << "root:x:0:0::/root:/bin/sh\r\nu:x:10000:1\nv:x:+10001:1\nw:x:-1:1\nshort:x\n"
                                         "big:x:4294967296:1\nempty:x::1\n";
  std::ofstream(root_ / "etc/group") << "g:x:10002:\n";
  auto lease = allocate("5a1d0c7e9b3f", paths_, fixed(0));
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(lease->uid(), 10003u);
  EXPECT_EQ(text_of(lease->path()), "5a1d0c7e9b3f");
}

TEST_F(UidAlloc, RandomOffsetWrapsAndAFailingGeneratorStartsAtTheBottom) {
  platform::testing::LogCapture logs;  // passwd and group are missing here: warnings only
  // 10000 + 50000 is 60000, the last uid of the range.
  auto top = allocate("aaaaaaaaaaaa", paths_, fixed(50000));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->uid(), 60000u);
  // The same offset finds 60000 still held by `top`, so the search wraps round to 10000.
  auto wrapped = allocate("bbbbbbbbbbbb", paths_, fixed(50000));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->uid(), 10000u);
  // Without a random value the search starts at 10000, which `wrapped` holds, and moves on to
  // 10001.
  auto no_random = allocate("cccccccccccc", paths_, fixed(std::nullopt));
  ASSERT_TRUE(no_random);
  EXPECT_EQ(no_random->uid(), 10001u);
  // The message names /etc/passwd, not the path below the test root.
  EXPECT_TRUE(logs.contains("uid_alloc: failed to read /etc/passwd: No such file or directory (os error 2)"));
}

TEST_F(UidAlloc, StaleFilesAreReusedAndDroppedLeasesRemoved) {
  fs::create_directories(lock_dir());
  // The old text is longer than the new id, so overwriting without truncating would leave its tail
  // in the file and fail the comparison below.
  std::ofstream(lock_dir() / "10000") << "old-sandbox-id-longer";
  fs::path path;
  {
    auto lease = allocate("5a1d0c7e9b3f", paths_, fixed(0));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->uid(), 10000u);
    EXPECT_EQ(text_of(lease->path()), "5a1d0c7e9b3f");
    // Copied out because the lease ends with this block, and its file should go with it.
    path = lease->path();
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UidAlloc, ExhaustionIsReported) {
  std::ofstream passwd(root_ / "etc/passwd");
  // Lists all 50001 uids of the range, both ends included.
  for (std::uint32_t uid = kFirstUid; uid <= kLastUid; ++uid) passwd << "u:x:" << uid << ":0\n";
  // Closing flushes the buffered lines; otherwise the allocation could read an incomplete list.
  passwd.close();
  auto lease = allocate("5a1d0c7e9b3f", paths_, fixed(0));
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().to_string(), "all UIDs in range 10000-60000 are exhausted");
}

TEST_F(UidAlloc, SweepRemovesOnlyUnlockedLockFiles) {
  platform::testing::LogCapture logs;
  sweep_stale_locks(paths_);  // no directory: silent
  EXPECT_TRUE(logs.lines().empty());

  fs::create_directories(lock_dir() / "10050");  // a directory
  // The first three names are not uids: one has no digits, one has a suffix and one does not fit
  // in 32 bits. 10001 is a plain stale file, which the next allocation takes over.
  for (const char* name : {"abc", "10042.tmp", "99999999999", "10001"}) std::ofstream(lock_dir() / name) << "x";
  auto live = allocate("5a1d0c7e9b3f", paths_, fixed(1));  // holds 10001's neighbour 10002? no: takes 10001
  ASSERT_TRUE(live);
  // The temporary stream is closed at the end of the statement and never locked the file, so 10003
  // is the one stale file that the sweep should count.
  std::ofstream(lock_dir() / "10003") << "stale";
  sweep_stale_locks(paths_);
  for (const char* kept : {"abc", "10042.tmp", "99999999999", "10050"}) EXPECT_TRUE(fs::exists(lock_dir() / kept)) << kept;
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_FALSE(fs::exists(lock_dir() / "10003"));
  EXPECT_TRUE(logs.contains("uid_alloc sweep: removed 1 stale lock file under " + lock_dir().string()));
}

TEST_F(UidAlloc, SweepNeverFollowsALink) {
  // Unlocked regular files a numeric link could lead the sweep to, inside and outside the directory.
  fs::create_directories(lock_dir());
  std::ofstream(root_ / "elsewhere") << "not a lock";
  std::ofstream(lock_dir() / "10020") << "stale";
  // The three links lead to a file outside the directory, to a stale lock file inside it and to
  // nothing. None may be followed, removed or counted.
  fs::create_symlink(root_ / "elsewhere", lock_dir() / "10010");
  fs::create_symlink(lock_dir() / "10020", lock_dir() / "10011");
  fs::create_symlink(root_ / "missing", lock_dir() / "10012");
  platform::testing::LogCapture logs;
  sweep_stale_locks(paths_);
  for (const char* link : {"10010", "10011", "10012"}) {
    // symlink_status looks at the link itself. A plain exists would follow it and report the
    // dangling 10012 as missing.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(lock_dir() / link))) << link;
  }
  EXPECT_EQ(text_of(root_ / "elsewhere"), "not a lock");
  EXPECT_FALSE(fs::exists(lock_dir() / "10020"));  // the real stale file goes
  EXPECT_TRUE(logs.contains("uid_alloc sweep: removed 1 stale lock file under " + lock_dir().string()));
}

// Root opens, truncates and writes in the lock directory: what stands there
// must not steer it. Each case builds its own host tree below the fixture's.
TEST_F(UidAlloc, TheLockDirectoryIsRootsAloneAndOnlyRegularFilesAreClaimed) {
  // `plant` prepares what stands at the lock directory before the allocation. An `error` text may
  // hold {dir}, which is filled in with the case's own path.
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock_dir, const fs::path& host)> plant;
    std::uint32_t uid;  // 0: the allocation fails with `error`
    std::string error;
  };
  const auto make_dir = [](const fs::path& dir, fs::perms perms) {
    fs::create_directories(dir);
    // Set explicitly because the mode of a newly created directory is reduced by the umask.
    fs::permissions(dir, perms);
  };
  const Case cases[] = {
      {"missing directory", [](const fs::path&, const fs::path&) {}, 10000, ""},
      {"our directory open to all",
       [&](const fs::path& dir, const fs::path&) { make_dir(dir, fs::perms::all | fs::perms::sticky_bit); }, 10000, ""},
      {"someone else's directory",
       [&](const fs::path& dir, const fs::path&) {
         make_dir(dir, fs::perms::owner_all);
         // Giving the directory to another user needs root, and the expected message names uid 0
         // too, so this test has to run as root.
         ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
       },
       0, "lock directory {dir} is owned by uid 4242, not by this process's uid 0"},
      {"directory replaced by a link",
       [&](const fs::path& dir, const fs::path& host) {
         make_dir(host / "elsewhere", fs::perms::owner_all);
         fs::create_symlink(host / "elsewhere", dir);
       },
       0, "open lock directory {dir}: Not a directory (os error 20)"},
      {"lock file linked to a host file",
       [](const fs::path& dir, const fs::path& host) {
         fs::create_directories(dir);
         // Truncating through this link would wipe the victim file. The uid must be skipped
         // instead, giving 10001.
         fs::create_symlink(host / "victim", dir / "10000");
       },
       10001, ""},
      {"lock file linked to a missing file",
       [](const fs::path& dir, const fs::path& host) {
         fs::create_directories(dir);
         // Creating the lock file through this link would make `planted` appear, which is checked
         // after each case.
         fs::create_symlink(host / "planted", dir / "10000");
       },
       10001, ""},
      {"lock file is a FIFO",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir);
         // Opening a FIFO can block until the other end is opened, so an allocation that waited
         // here would hang the test.
         ASSERT_EQ(::mkfifo((dir / "10000").c_str(), 0600), 0);
       },
       10001, ""},
  };
  platform::testing::LogCapture logs;
  for (const auto& c : cases) {
    const fs::path host = root_ / "cases" / c.name;
    const fs::path dir = host / "var/lib/kelvo-sandbox/uid-locks";
    // Only the parent is made, which leaves the case free to put a directory, a link or nothing at
    // the last step.
    fs::create_directories(dir.parent_path());
    std::ofstream(host / "victim") << "keep";
    c.plant(dir, host);
    auto lease = allocate("5a1d0c7e9b3f", shared_types::HostPaths(host), fixed(0));
    if (c.uid == 0) {
      ASSERT_FALSE(lease) << c.name;
      std::string expected = c.error;
      // The replacement throws if the placeholder is absent, so each failing case needs {dir} in
      // its error.
      expected.replace(expected.find("{dir}"), 5, dir.string());
      EXPECT_EQ(lease.error().to_string(), expected) << c.name;
    } else {
      ASSERT_TRUE(lease) << c.name << ": " << lease.error().to_string();
      EXPECT_EQ(lease->uid(), c.uid) << c.name;
      struct stat status {};
      // lstat does not follow a link, so this checks the directory itself. The mask 07777 includes
      // the sticky bit, so a directory that began as 1777 passes only once that bit is gone too.
      ASSERT_EQ(::lstat(dir.c_str(), &status), 0) << c.name;
      EXPECT_EQ(status.st_mode & 07777, 0700u) << c.name;
    }
    EXPECT_EQ(text_of(host / "victim"), "keep") << c.name;
    EXPECT_FALSE(fs::exists(host / "planted")) << c.name;
    // Exists only in the case with the linked directory; a file in it would mean that the
    // allocation went through the link.
    if (fs::exists(host / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(host / "elsewhere")) << c.name;
    }
  }
  EXPECT_TRUE(logs.contains("uid_alloc: lock directory " + (root_ / "cases/our directory open to all").string() +
                            "/var/lib/kelvo-sandbox/uid-locks had mode 1777; set it to 0700"));
}

TEST_F(UidAlloc, ParallelShimsGetDistinctIdsWhileOthersReleaseAndSweep) {
  constexpr int kShims = 50;
  // Children send their uids to the parent through `results`. Nothing is ever written to `hold`:
  // the parent closing its end is the signal to let go.
  int results[2];
  int hold[2];
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::vector<pid_t> children;
  // Everyone starts at the same offset, so they all contend for the same files.
  for (int i = 0; i < kShims + 1; ++i) {
    // Each child closes its copy of the write end of `hold`. A copy left open would keep the pipe
    // from reaching end of file, and the children would wait for ever.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(results[0]);
      ::close(hold[1]);
      // The extra process after the 50 shims reports no uid, so the parent reads just kShims
      // answers.
      if (i == kShims) {  // a process that keeps allocating, releasing and sweeping
        // The inner braces release the lease before the sweep, so files vanish both by release and
        // by sweep while the others are claiming.
        for (int round = 0; round < 200; ++round) {
          { auto lease = allocate("churn-churn-", paths_, fixed(0)); }
          sweep_stale_locks(paths_);
        }
        ::_exit(0);
      }
      auto lease = allocate("shim-shim-id", paths_, fixed(0));
      // 0 lies outside the range and so marks a failed allocation.
      const std::uint32_t uid = lease ? lease->uid() : 0;
      (void)::write(results[1], &uid, sizeof(uid));
      // The read returns at end of file. Leaving by _exit then skips the destructors, so a child
      // never removes the tree that the fixture in the parent still uses.
      char byte;
      (void)::read(hold[0], &byte, 1);  // hold the lease until the parent has all answers
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(results[1]);
  ::close(hold[0]);
  std::set<std::uint32_t> uids;
  for (int i = 0; i < kShims; ++i) {
    std::uint32_t uid = 0;
    // Pipe writes this small are not interleaved, so one read gives one whole uid. With the
    // parent's write end closed, it returns 0 rather than blocking once all children are gone.
    ASSERT_EQ(::read(results[0], &uid, sizeof(uid)), static_cast<ssize_t>(sizeof(uid)));
    EXPECT_NE(uid, 0u);
    uids.insert(uid);
  }
  ::close(hold[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  // All the leases were held at the same time, so a uid given out twice would make the set smaller
  // than 50.
  EXPECT_EQ(uids.size(), static_cast<std::size_t>(kShims));
}

}  // namespace
}  // namespace kelvo::shim::uid_alloc
