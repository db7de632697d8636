/*
 * Tests the cache that builds one erofs image per chain ID, publishes it under a lock file and
 * copies it to each caller's destination, and the eviction of its old files. Loads run against the
 * fixture's containerd connection and are judged by the files they leave and by captured log
 * lines, whose counts tell a hit, a build and a deduplicated wait apart. Timing is forced rather
 * than hoped for: one clock holds a pool job in place, a manual clock drives the lock waits, and
 * the test itself can take a build lock.
 */
#include "shim/host_image/erofs_cache.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/error/tests/error_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/manual_time.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/thread_io.hpp"
#include "shim/host_image/eviction.hpp"
#include "shim/host_image/reflink_copy.hpp"
#include "shim/host_image/tests/snapshot_fixture.hpp"

namespace kelvo::shim::host_image::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small XFS with reflinks on a loop device; the loop device goes with the mount.
class XfsMount {
 public:
  XfsMount(boost::asio::io_context& io, const fs::path& dir) : dir_(dir) {
    const auto image = dir.string() + ".img";
    if (!platform::fs::write_file(image, "")) throw std::runtime_error("create " + image);
    // Grows the empty file to 320 MiB without writing data, so it takes up almost no disk space.
    // Recent mkfs.xfs refuses file systems below 300 MiB.
    fs::resize_file(image, 320u << 20);
    fs::create_directories(dir);
    must(io, {"mkfs.xfs", "-q", "-m", "reflink=1", image});
    must(io, {"mount", "-o", "loop", image, dir.string()});
    mounted_ = true;
  }
  ~XfsMount() {
    // A lazy unmount succeeds even while a file on the mount is still open, where a plain one
    // would fail with EBUSY.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  // Throws both when the command can't be run and when it exits with an error; its stderr is in
  // the message only in the second case.
  static void must(boost::asio::io_context& io, std::vector<std::string> argv) {
    // Copied before argv is moved into the command, since the message needs the name afterwards.
    const auto what = argv.front();
    auto out = platform::testing::run(io, platform::process::output(platform::process::Command(std::move(argv)),
                                                                    platform::testing::kCommandOutputMaxBytes));
    if (!out || !out->status.success()) throw std::runtime_error(what + " failed: " + (out ? out->err : ""));
  }

  fs::path dir_;
  bool mounted_ = false;
};

// Whether any extent of `path` is shared with another file.
bool has_shared_extent(const fs::path& path) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr std::size_t kExtents = 32;
  // The ioctl fills in a fiemap header followed directly by an array of extents, so one buffer
  // holds the header and room for 32 of them.
  std::vector<std::byte> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Flushes the file first: freshly written data may have no place on disk yet, and so no final
  // extents to report.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = kExtents;
  // A file that can't be opened or mapped counts as not shared, so a test that expects sharing
  // fails on it.
  if (!fd || ::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0) return false;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return true;
  }
  return false;
}

fs::file_time_type mtime(const fs::path& path) { return fs::last_write_time(path); }

// Whether another open file of `lock_file` would have to wait for its flock.
bool lock_held(const fs::path& lock_file) {
  const platform::fs::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The lock of `lock_file`, held through an open file of the test's own, as another shim holds it.
platform::fs::UniqueFd hold_lock(const fs::path& lock_file) {
  // The test may come before the first load, when the cache directory doesn't exist yet.
  fs::create_directories(lock_file.parent_path());
  platform::fs::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("lock " + lock_file.string());
  // The descriptor owns the lock: closing it, by reset() or at the end of its scope, lets the next
  // waiter in.
  return fd;
}

// How many descriptors of this process are open on `file`.
std::size_t open_descriptors(const fs::path& file) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Adds 1 for each match. The links show absolute paths, so `file` must be absolute too. A
    // descriptor that closed during the scan yields an empty path and isn't counted.
    count += fs::read_symlink(entry.path(), ec) == file;
  }
  return count;
}

// The real clock, except that the first reading taken off `io`'s thread waits
// until release(): it holds the blocking job that takes it, a copy as it begins.
class HoldingClock final : public platform::async::Clock {
 public:
  explicit HoldingClock(boost::asio::io_context& io) : io_(io) {}

  // Returns once a job is held.
  void wait_for_held() { held_future_.wait(); }
  // May be called once only: a second set_value on the same promise throws.
  void release() { release_.set_value(); }

  // platform::async::Clock
  platform::async::TimePoint now() const override {
    // The thread test comes first, so readings on the io thread don't use up the hold. exchange()
    // returns false to one caller alone, so of several pool jobs just the first is held and the
    // others read the real clock.
    if (!io_.get_executor().running_in_this_thread() && !holding_.exchange(true)) {
      // Announced before the wait; the other way round, wait_for_held() and this job would wait
      // for each other forever.
      held_.set_value();
      released_.wait();
    }
    return platform::async::real_clock().now();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return platform::async::real_clock().system_now();
  }
  platform::Awaitable<void> sleep_until(platform::async::TimePoint deadline) override {
    return platform::async::real_clock().sleep_until(deadline);
  }

 private:
  boost::asio::io_context& io_;
  // Mutable because now() is const in the interface and still has to note the hold.
  mutable std::atomic<bool> holding_ = false;
  mutable std::promise<void> held_;
  // Taken from the promise above it, so the order of these members must stay. The same goes for
  // released_ and release_.
  std::future<void> held_future_ = held_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Runs `io` on a thread of its own while it lives, so that the test's thread
// can wait for what happens there.
class IoThread {
 public:
  // The work guard keeps run() from returning when nothing is queued. The restart is needed
  // because a context whose earlier run() ended counts as stopped, and a new run() would return at
  // once.
  explicit IoThread(boost::asio::io_context& io) : io_(io), work_(io.get_executor()) {
    io.restart();
    thread_ = std::thread([&io] { io.run(); });
  }
  ~IoThread() {
    // The guard is still alive here, so only stop() makes run() return; without it the join would
    // hang. After the join the test's thread has the context to itself again.
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The fixture has the name of the class under test and hides it in this namespace, which is why
// the cache is spelled host_image::ErofsCache below. Both cache members work on the same host
// paths, and so on the same directory and lock files.
class ErofsCache : public WithSnapshots {
 protected:
  std::expected<void, std::string> load(const fs::path& destination, const containerd::ChainId& chain) {
    return platform::testing::with_error_text(
        run(cache_.load_image_erofs(destination, chain, connection(), "k8s.io", drives_)));
  }

  // Matches the start of a message only, as many lines end in sizes or times that differ from run
  // to run.
  std::size_t logged(std::string_view prefix) const {
    std::size_t count = 0;
    for (const auto& line : log_.lines()) count += line.message.starts_with(prefix);
    return count;
  }

  // The positions in the log of the lines that contain `text`.
  std::vector<std::size_t> logged_at(std::string_view text) const {
    std::vector<std::size_t> found;
    const auto lines = log_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].message.contains(text)) found.push_back(i);
    }
    return found;
  }

  std::vector<std::string> temp_files() const {
    std::vector<std::string> found;
    // Throws if the cache directory doesn't exist, so it must follow something that creates it.
    for (const auto& entry : fs::directory_iterator(cache_.dir())) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
    }
    return found;
  }

  platform::testing::LogCapture log_{"info"};
  MkfsSettings settings_ = test_mkfs_settings();
  shared_types::HostPaths host_{work_dir() / "host"};
  // Named because one test needs more loads than the pool has threads.
  static constexpr std::size_t kPoolThreads = 2;
  platform::async::BlockingPool blocking_{kPoolThreads};
  host_image::ErofsCache cache_{host_, settings_, blocking_};
  // A cache that waits for build locks on a manual clock: members, so that
  // loads a failed test leaves behind still find them in TearDown.
  platform::async::ManualClock manual_clock_;
  host_image::ErofsCache manual_cache_{host_, settings_, blocking_, manual_clock_};
  // The clock moves only while no pool job runs.
  const platform::testing::ManualTime manual_time_{.busy_elsewhere = [this] { return !blocking_.idle(); }};
  SharedImageDrives drives_ = std::make_shared<platform::async::Guarded<ImageDriveMap>>();
  const containerd::ChainId chain_{"sha256", std::string(64, 'e')};
};

TEST_F(ErofsCache, ConcurrentLoadsBuildOnceAndTheSecondIsDeduplicated) {
  using namespace boost::asio::experimental::awaitable_operators;
  const LayerFiles files{{"app/run", "#!/bin/sh\n"}, {"etc/os-release", "ID=test\n"}};
  // Two layers, so the image must hold the merged files of both and not just those of the last
  // one.
  const auto chain = commit_layers({files, {{"extra", "layer two"}}});
  auto both = [&]() -> platform::Awaitable<std::pair<bool, bool>> {
    // The destinations differ, but the chain is the same, so both loads compete for one build
    // lock. The one that gets it second finds the published file and copies it instead of
    // building.
    auto [first, second] = co_await (cache_.load_image_erofs(work_dir() / "one.erofs", chain, connection(), "k8s.io", drives_) &&
                                     cache_.load_image_erofs(work_dir() / "two.erofs", chain, connection(), "k8s.io", drives_));
    co_return std::pair(first.has_value(), second.has_value());
  };
  const auto [first, second] = run(both());
  EXPECT_TRUE(first && second);
  LayerFiles all = files;
  all["extra"] = "layer two";
  EXPECT_EQ(extracted(work_dir() / "one.erofs"), all);
  EXPECT_EQ(extracted(work_dir() / "two.erofs"), all);
  EXPECT_EQ(extracted(cache_.cache_file(chain)), all);
  EXPECT_EQ(logged("export_snapshot_as_erofs: wrote"), 1u);
  EXPECT_EQ(logged("load_image_erofs: build deduplicated for chain_id=" + chain.to_string()), 1u);
  EXPECT_EQ(logged("load_image_erofs: cached " + chain.to_string() + ".erofs ("), 1u);
  // The lock file outlives the build. Were it removed, a waiter could hold a lock on the deleted
  // file while a newcomer locks a new file of the same name.
  EXPECT_TRUE(fs::exists(cache_.dir() / (chain.to_string() + ".lock")));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ErofsCache, AHitRefreshesTheUseTimeAndReplacesTheDestination) {
  fs::create_directories(cache_.dir());
  ASSERT_TRUE(platform::fs::write_file(cache_.cache_file(chain_), "cached image", 0640));
  // Two hours old, and below it must be newer than one hour old: the wide gap keeps coarse file
  // timestamps from mattering.
  const auto old = fs::file_time_type::clock::now() - 2h;
  fs::last_write_time(cache_.cache_file(chain_), old);
  const auto destination = work_dir() / "mine.erofs";
  // 36 bytes against the image's 12, so a copy that wrote over the file without cutting it would
  // leave a visible tail.
  ASSERT_TRUE(platform::fs::write_file(destination, "something much longer than the image"));

  ASSERT_TRUE(load(destination, chain_));
  EXPECT_EQ(*platform::fs::read_file(destination, platform::testing::kFileMaxBytes), "cached image");
  // The copy takes over the cache file's mode as well as its bytes.
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_GT(mtime(cache_.cache_file(chain_)), old + 1h);
  EXPECT_EQ(logged("load_image_erofs: cache hit for chain_id=" + chain_.to_string()), 1u);
  EXPECT_EQ(logged("load_image_erofs: acquired build lock"), 0u);  // a hit takes no lock
}

TEST_F(ErofsCache, AHitStillQueuedWhenTheCacheGoesCopiesTheImageWithoutIt) {
  fs::create_directories(cache_.dir());
  ASSERT_TRUE(platform::fs::write_file(cache_.cache_file(chain_), "cached image"));
  const auto destination = work_dir() / "mine.erofs";
  // Outlives the pool, as the shim's executors do: the stopped load is never resumed.
  boost::asio::io_context io;
  // Declared outside the block, so that it is still there while the pool finishes its jobs.
  std::promise<void> release;
  {
    platform::async::BlockingPool pool(1);
    auto cache = std::make_unique<host_image::ErofsCache>(host_, settings_, pool);
    // The pool's one thread is held, so the hit's copy waits in its queue.
    auto hold = [released = release.get_future()] { released.wait(); };
    // Spawned before the load, so this job takes the pool's only thread and the copy lines up
    // behind it.
    boost::asio::co_spawn(io, pool.run(std::move(hold)), boost::asio::detached);
    boost::asio::co_spawn(io, cache->load_image_erofs(destination, chain_, connection(), "k8s.io", drives_),
                          boost::asio::detached);
    // Runs what is ready on the context and returns, which leaves the load suspended on its queued
    // copy.
    platform::testing::drain(io);
    EXPECT_FALSE(fs::exists(destination));
    cache.reset();
    // Must come before the block ends: the pool's destructor waits for its jobs, and the held one
    // waits for this. The queued copy then runs with the cache already gone, so it must own all
    // that it uses.
    release.set_value();
  }  // the pool runs its queued jobs before it goes
  EXPECT_EQ(platform::fs::read_file(destination, platform::testing::kFileMaxBytes).value_or(""), "cached image");
  EXPECT_EQ(logged("load_image_erofs: cache hit for chain_id=" + chain_.to_string()), 1u);
}

TEST_F(ErofsCache, ACancelledLoadKeepsTheBuildLockUntilItsCopyIntoTheCacheEnds) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto chain = commit_layers({{{"f", "content"}}});
  // Given to this cache alone. The copy into the cache reads the clock on a pool thread, and that
  // reading is where it is stopped.
  HoldingClock clock(io_);
  host_image::ErofsCache cache(host_, settings_, blocking_, clock);
  const auto first_built = work_dir() / "one.erofs";
  platform::async::CancellationToken cancel_first;
  // Promises, since the test's thread has to block on events that happen on the io thread.
  std::promise<void> first_ended;
  std::promise<std::expected<void, std::string>> second_loaded;
  auto first = [&]() -> platform::Awaitable<void> {
    // The || operator ends with whichever side finishes first and cancels the other. Cancelling
    // ends the waiting coroutine, but can't stop a job that already runs on a pool thread.
    co_await (cache.load_image_erofs(first_built, chain, connection(), "k8s.io", drives_) || cancel_first.cancelled());
    first_ended.set_value();
  };
  auto second = [&]() -> platform::Awaitable<void> {
    auto loaded = co_await cache.load_image_erofs(work_dir() / "two.erofs", chain, connection(), "k8s.io", drives_);
    second_loaded.set_value(platform::testing::with_error_text(std::move(loaded)));
  };
  {
    // The context needs a thread of its own here, because the test's thread blocks on the clock
    // and on the futures.
    const IoThread running(io_);
    // Posted, so that the coroutine is created and started on the io thread and not on the test's.
    boost::asio::post(io_, [&] { boost::asio::co_spawn(io_, first(), boost::asio::detached); });
    clock.wait_for_held();  // the first load's copy into the cache has begun
    cancel_first.cancel();
    first_ended.get_future().wait();
    // The load has ended, yet its lock is still taken: the held copy keeps it. Released earlier,
    // it would let the second load in while the first copy is still writing.
    EXPECT_TRUE(lock_held(cache.dir() / (chain.to_string() + ".lock")));
    boost::asio::post(io_, [&] { boost::asio::co_spawn(io_, second(), boost::asio::detached); });
    clock.release();
    // Blocks until the second load is done, so the context isn't stopped under it when the scope
    // closes.
    const auto loaded = second_loaded.get_future().get();
    EXPECT_TRUE(loaded) << loaded.error();
  }

  // The cancelled load published nothing: the second built the image again, once the first copy had ended.
  const auto first_copy = logged_at(first_built.string() + " -> ");
  const auto locked = logged_at("load_image_erofs: acquired build lock");
  ASSERT_EQ(first_copy.size(), 1u);
  ASSERT_EQ(locked.size(), 2u);
  // The first copy's line comes before the second lock's line only if the lock was passed on after
  // that copy had ended.
  EXPECT_LT(first_copy[0], locked[1]);
  EXPECT_EQ(logged("export_snapshot_as_erofs: wrote"), 2u);
  EXPECT_EQ(extracted(cache.cache_file(chain)), (LayerFiles{{"f", "content"}}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ErofsCache, LoadsWaitingForABuildLockHeldElsewhereLeaveThePoolToOtherJobs) {
  const auto chain = commit_layers({{{"f", "content"}}});
  const auto lock_file = manual_cache_.dir() / (chain.to_string() + ".lock");
  // Stands for a build in another process: the loads below can't get the lock until it is reset.
  auto held = hold_lock(lock_file);
  // More than the pool has threads: waiting on them, the loads would take it
  // all, and the last ones would leave none for the first build's copy.
  constexpr std::size_t kLoads = kPoolThreads + 1;
  // Shared with the completion handlers, since a failed assertion can leave this function while
  // loads are still pending, and their handlers write here later.
  const auto loaded = std::make_shared<std::vector<std::optional<std::expected<void, std::string>>>>(kLoads);
  for (std::size_t i = 0; i < kLoads; ++i) {
    boost::asio::co_spawn(io_,
                          manual_cache_.load_image_erofs(work_dir() / fmt::format("{}.erofs", i), chain, connection(),
                                                         "k8s.io", drives_),
                          [loaded, i](std::exception_ptr, platform::Result<void> result) {
                            (*loaded)[i] = platform::testing::with_error_text(std::move(result));
                          });
  }
  auto ended = [&] {
    return static_cast<std::size_t>(std::ranges::count_if(*loaded, [](const auto& load) { return load.has_value(); }));
  };
  // All of them wait, and no thread of the pool waits with them.
  platform::testing::run_on_manual_time(
      io_, manual_clock_, [&] { return manual_clock_.sleepers() == kLoads && blocking_.idle(); }, manual_time_);
  // A job of another kind gets through the pool while the three loads wait; they sleep on the
  // clock between tries and take up no thread.
  const auto other = run(blocking_.run([] { return 7; }));
  EXPECT_EQ(other.value_or(0), 7);
  EXPECT_EQ(ended(), 0u);

  // Closes the descriptor and so frees the lock. The loads notice at their next try, which comes
  // only as the manual clock moves on.
  held.reset();
  platform::testing::run_on_manual_time(io_, manual_clock_, [&] { return ended() == kLoads; }, manual_time_);
  for (std::size_t i = 0; i < kLoads; ++i) {
    ASSERT_TRUE(*(*loaded)[i]) << (*loaded)[i]->error();
    EXPECT_EQ(extracted(work_dir() / fmt::format("{}.erofs", i)), (LayerFiles{{"f", "content"}}));
  }
  // Of the three loads, each gets the lock in turn: the first builds, and the other two find the
  // image in the cache.
  EXPECT_EQ(logged("export_snapshot_as_erofs: wrote"), 1u);
  EXPECT_EQ(logged("load_image_erofs: acquired build lock for chain_id=" + chain.to_string() + " after "), kLoads);
  EXPECT_EQ(logged("load_image_erofs: build deduplicated for chain_id=" + chain.to_string()), kLoads - 1);
  // The test's own descriptor is closed by now, so any left would belong to a load that kept the
  // lock file open.
  EXPECT_EQ(open_descriptors(lock_file), 0u);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ErofsCache, ACancelledWaitForTheBuildLockClosesTheLockFile) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto lock_file = manual_cache_.dir() / (chain_.to_string() + ".lock");
  // Kept until the test ends, so the load can't get the lock and has to be ended by the
  // cancellation.
  const auto held = hold_lock(lock_file);
  const platform::async::CancellationToken cancel;
  const auto ended = std::make_shared<bool>(false);
  boost::asio::co_spawn(
      io_,
      manual_cache_.load_image_erofs(work_dir() / "x.erofs", chain_, connection(), "k8s.io", drives_) ||
          cancel.cancelled(),
      [ended](std::exception_ptr, const auto&) { *ended = true; });
  // One sleeper and an idle pool mean that the load has tried the lock, failed and is waiting for
  // its next try.
  platform::testing::run_on_manual_time(
      io_, manual_clock_, [&] { return manual_clock_.sleepers() == 1 && blocking_.idle(); }, manual_time_);
  EXPECT_EQ(open_descriptors(lock_file), 2u);  // the test's and the waiting load's

  cancel.cancel();
  platform::testing::run_on_manual_time(io_, manual_clock_, [&] { return *ended; }, manual_time_);
  // Only the test's own: no thread is left to take the lock later and drop it.
  EXPECT_EQ(open_descriptors(lock_file), 1u);
}

TEST_F(ErofsCache, CopiesAreReflinksOnXfsAndFullCopiesAcrossFileSystems) {
  // Declared before the cache, so the file system is unmounted only after the cache is gone.
  const XfsMount xfs(io_, work_dir() / "xfs");
  const shared_types::HostPaths on_xfs(work_dir() / "xfs");
  host_image::ErofsCache cache(on_xfs, settings_, blocking_);
  fs::create_directories(cache.dir());
  // 256 * 1024 bytes, which the log lines below give as 256 KiB.
  ASSERT_TRUE(platform::fs::write_file(cache.cache_file(chain_), std::string(256 * 1024, 'i')));

  // On the same mount as the cache file, as FICLONE needs: it shares blocks only within one file
  // system.
  const auto reflinked = work_dir() / "xfs" / "sandbox.erofs";
  ASSERT_TRUE(run(cache.load_image_erofs(reflinked, chain_, connection(), "k8s.io", drives_)));
  EXPECT_TRUE(has_shared_extent(reflinked));
  EXPECT_EQ(logged("reflink_or_copy: reflinked " + cache.cache_file(chain_).string() + " -> " + reflinked.string() +
                   " (256 KiB, "),
            1u);

  // Outside the mount, so the clone is refused and the bytes have to be copied.
  const auto copied = work_dir() / "elsewhere.erofs";
  ASSERT_TRUE(run(cache.load_image_erofs(copied, chain_, connection(), "k8s.io", drives_)));
  EXPECT_EQ(*platform::fs::read_file(copied, platform::testing::kFileMaxBytes), std::string(256 * 1024, 'i'));
  bool warned = false;
  for (const auto& line : log_.lines()) {
    // The middle of the line varies, so the level, the start and the end are each matched on their
    // own.
    warned |= line.level == platform::log::Level::Warn &&
              line.message.starts_with("reflink_or_copy: fell back to full copy " + cache.cache_file(chain_).string() +
                                       " -> " + copied.string() + " (256 KiB, ") &&
              line.message.ends_with("; FICLONE failed -- destination filesystem likely doesn't share a superblock "
                                     "with the source (e.g. overlayfs over XFS)");
  }
  EXPECT_TRUE(warned);
}

TEST_F(ErofsCache, AFullCopyOfTheImageRunsOnTheBlockingPoolNotOnTheIoThread) {
  constexpr std::size_t kImage = 16u << 20;
  const XfsMount xfs(io_, work_dir() / "xfs");
  const shared_types::HostPaths on_xfs(work_dir() / "xfs");
  host_image::ErofsCache cache(on_xfs, settings_, blocking_);
  fs::create_directories(cache.dir());
  ASSERT_TRUE(platform::fs::write_file(cache.cache_file(chain_), std::string(kImage, 'i')));

  // Another file system: no reflink, the whole image is copied.
  const auto copied = work_dir() / "elsewhere.erofs";
  // The counter belongs to the calling thread, and run() drives the context on this thread, so
  // what the pool's threads write doesn't show up in it.
  const auto before = platform::testing::thread_written_bytes();
  ASSERT_TRUE(run(cache.load_image_erofs(copied, chain_, connection(), "k8s.io", drives_)));
  // The bound is 16 MiB / 16 = 1 MiB: room for the log and the socket, but far too little for the
  // image.
  EXPECT_LT(platform::testing::thread_written_bytes() - before, kImage / 16);
  EXPECT_EQ(fs::file_size(copied), kImage);
  // Makes sure that a full copy took place; after a reflink the bound above would hold without
  // proving anything.
  EXPECT_EQ(logged("reflink_or_copy: fell back to full copy"), 1u);
}

TEST_F(ErofsCache, EvictionRemovesOnlyStaleFilesOutsideTheKeepSet) {
  const auto now = std::chrono::system_clock::now();
  const auto dir = cache_.dir();
  fs::create_directories(dir / "old-directory");
  struct Entry {
    std::string name;
    std::chrono::system_clock::duration age;
    bool stays;
  };
  // The limit is one hour: an age of exactly 3600 s stays, and one nanosecond more goes. A time in
  // the future gives a negative age and stays. Lock files are told by the end of the name, so
  // ".lock" stays at 10 h while "a.lock.erofs" goes. Stale temp files go like images.
  const Entry entries[] = {
      {"sha256:aa.erofs", 3600s, true},
      {"sha256:bb.erofs", 3601s, false},
      {"sha256:cc.erofs", 3600s + 1ns, false},
      {"sha256:future.erofs", -5h, true},
      {"sha256:kept.erofs", 10h, true},
      {".lock", 10h, true},
      {"sha256:aa.lock", 10h, true},
      {"a.lock.erofs", 10h, false},
      {".sha256:aa.erofs.77.tmp", 2h, false},
  };
  for (const auto& entry : entries) {
    ASSERT_TRUE(platform::fs::write_file(dir / entry.name, "x"));
    const auto modified = now - entry.age;
    // utimensat takes whole seconds and a remainder of 0 to 999,999,999 ns, so the time is split
    // here. The remainder is what sets 3600 s apart from 3600 s + 1 ns.
    const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(modified);
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {seconds.time_since_epoch().count(),
         static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(modified - seconds).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / entry.name).c_str(), times, 0), 0);
  }
  // Old enough to be removed if age alone decided, so its survival shows that directories are
  // passed over.
  fs::last_write_time(dir / "old-directory", fs::file_time_type::clock::now() - 10h);

  // The keep set holds bare file names, not paths. Passing the same `now` as the ages were counted
  // from keeps the one-hour boundary exact, however long the setup took.
  evict_stale_files(dir, {"sha256:kept.erofs"}, now);
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(dir / entry.name), entry.stays) << entry.name;
  EXPECT_TRUE(fs::is_directory(dir / "old-directory"));
  EXPECT_EQ(logged("evict_stale_files: removed " + (dir / "sha256:bb.erofs").string() + " (age: 3601s)"), 1u);

  // A directory that can't be read is logged and the call returns normally, so a first run without
  // a cache isn't an error.
  evict_stale_files(dir / "missing", {}, now);
  EXPECT_EQ(logged("evict_stale_files: cannot read " + (dir / "missing").string() + ": "), 1u);
}

TEST_F(ErofsCache, AFailedPublicationLeavesTheLoadSuccessfulAndNoTempFile) {
  const auto chain = commit_layers({{{"f", "content"}}});
  // A directory in the cache file's place: the hit's copy fails, so does the rename.
  fs::create_directories(cache_.cache_file(chain) / "blocker");
  const auto destination = work_dir() / "built.erofs";
  const auto loaded = load(destination, chain);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(extracted(destination), (LayerFiles{{"f", "content"}}));
  // Two tries: one before the lock is taken and one under it, where a load looks again in case
  // another has built the image meanwhile.
  EXPECT_EQ(logged("cache hit copy failed, rebuilding: "), 2u);
  // A file can't be renamed over a directory, so publishing fails. The destination already has the
  // built image, and the load still succeeds.
  EXPECT_EQ(logged("failed to rename erofs cache temp file: "), 1u);
  EXPECT_TRUE(temp_files().empty());

  // No layers were committed for chain_, so containerd has no such parent and the view can't be
  // opened. The error text shows both contexts, the build's outside and the view's inside.
  const auto missing = load(work_dir() / "missing.erofs", chain_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("erofs build: Snapshots.View RPC failed: ")) << missing.error();
}

TEST_F(ErofsCache, AnUnusableCacheDirectoryFailsTheBuildLock) {
  fs::create_directories(host_("/var/lib"));
  // A plain file where a parent directory of the cache should be, so creating the directory fails
  // even for root, whom missing permissions wouldn't stop.
  ASSERT_TRUE(platform::fs::write_file(host_("/var/lib/kelvo-sandbox"), "not a directory"));
  const auto loaded = load(work_dir() / "x.erofs", chain_);
  ASSERT_FALSE(loaded);
  // chain_ has no snapshot either, yet the error is the lock's: the load gives up before it asks
  // containerd for a view.
  EXPECT_TRUE(loaded.error().starts_with("erofs build lock: create erofs cache dir " + cache_.dir().string() + ": "))
      << loaded.error();
}

}  // namespace
}  // namespace kelvo::shim::host_image::testing
