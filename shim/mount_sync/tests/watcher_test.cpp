/*
 * Drives mount watchers with real inotify events but a manual clock, so debounce and retry delays
 * end when a test advances the time. A test starts a watcher, changes files, ends the debounce,
 * and then pumps the io_context until the sink or the log shows the expected effect. The sink
 * tells what reached the guest, and the log tells which sources were resynced, skipped or
 * cancelled. The tests cover bursts, removals, a refused apply, a queue overflow, and the registry
 * that starts and stops watchers by container.
 */
#include "shim/mount_sync/watcher.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/private_mounts.hpp"
#include "platform/testing/run.hpp"
#include "shim/mount_sync/sync_pass.hpp"
#include "shim/mount_sync/tests/tree_fixture.hpp"
#include "shim/mount_sync/watcher_registry.hpp"

namespace kelvo::shim::mount_sync {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const kWatcherPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new platform::testing::PrivateMounts("/tmp"));

// Counts this process's inotify descriptors by the link text that /proc shows for them.
std::size_t open_inotify_instances() {
  std::size_t count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code failed;
    // A descriptor that has been closed in the meantime gives an error and an empty path, which
    // does not match.
    if (std::filesystem::read_symlink(fd.path(), failed) == "anon_inode:inotify") ++count;
  }
  return count;
}

class MountWatcher : public testing::TreeFixture {
 protected:
  WatcherRuntime runtime() { return WatcherRuntime(io_.get_executor(), pool_, clock_); }

  // What Create leaves for the watcher: the sources' first passes.
  PathMap<PathSet> first_passes(const std::vector<std::string>& sources) {
    PathMap<PathSet> synced;
    for (const auto& source : sources) {
      auto outcome = platform::testing::run(io_, sync_pass(sink_, source, root_, pool_));
      // A source whose pass fails gets no record, so a test can also hand over sources that the
      // watcher is expected to skip.
      if (outcome) synced[source] = std::move(outcome->synced);
    }
    // Drops the entries and the call count of the first passes, so that tests count just what the
    // watcher applies.
    sink_->clear();
    return synced;
  }

  platform::async::TaskHandle start(const std::vector<std::string>& sources) {
    auto handle = spawn_mount_watcher(WatchedSources(sources, sink_, root_, first_passes(sources)), cancel_, runtime());
    // The watches must be in place before the test changes a file, or the change would raise no
    // event.
    settle();
    started_.push_back(handle);
    return handle;
  }

  // No watcher outlives its test.
  void TearDown() override {
    // Opened before the cancellation, so that an apply still held by block() can finish.
    sink_->release();
    cancel_.cancel();
    pump_until([&] { return std::all_of(started_.begin(), started_.end(), [](const auto& h) { return h.finished(); }); },
               "the watchers to end");
  }

  // Runs every handler that is ready, so a new watcher has added its watches.
  void settle() {
    // Once an io_context has run out of work, it runs no further handlers until it is restarted.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Runs the io_context until `done` holds.
  void pump_until(const std::function<bool()>& done, std::string_view what) {
    // Measured in real time, since inotify events and pool jobs do not follow the manual clock.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      // On a timeout this leaves just pump_until; the calling test carries on with its next line.
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waiting for " << what;
      io_.restart();
      io_.run_for(2ms);
    }
  }

  // The debounce window is open: let it end.
  void end_debounce() {
    // Waits until the watcher is asleep: advancing the clock earlier would pass before the
    // debounce had begun, and would not end it.
    pump_until([&] { return clock_.sleepers() == 1; }, "the debounce");
    clock_.advance(kDebounce);
  }

  std::size_t logged(std::string_view message) const {
    const auto lines = logs_.lines();
    // Compares the whole message, so an expected text must be complete and not just a beginning.
    return std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.message == message; });
  }

  std::vector<std::string> removals() const {
    std::vector<std::string> removed;
    for (const auto& line : sink_->lines()) {
      // 7 is the length of "remove " with its space.
      if (line.starts_with("remove ")) removed.push_back(line.substr(7));
    }
    return removed;
  }

  platform::testing::LogCapture logs_;
  platform::async::ManualClock clock_;
  platform::async::CancellationToken cancel_;
  std::vector<platform::async::TaskHandle> started_;
};

TEST_F(MountWatcher, ABurstResyncsEachSourceOnceAndALaterEventAgain) {
  file("src/f1", "1");
  file("src/f2", "2");
  const std::string src = host("src");
  const auto handle = start({src, host("src/f1"), host("src/f2"), outside("elsewhere")});
  EXPECT_EQ(logged("mount_watcher: skip " + outside("elsewhere") + ": source " + outside("elsewhere") +
                   " is not under root " + pod_.string()),
            1u);

  for (int i = 0; i < 10; ++i) file("src/n" + std::to_string(i), "new");
  // All ten files are written before the clock moves, so they fall into a single debounce window.
  end_debounce();
  // The directory source (itself and 12 entries) and each file source once.
  pump_until([&] { return sink_->calls() == 15; }, "three resyncs");
  for (const auto* source : {"src", "src/f1", "src/f2"}) {
    EXPECT_EQ(logged("mount_watcher: change detected for " + host(source)), 1u) << source;
  }

  clock_.advance(50ms);
  file("src/late", "x");
  end_debounce();
  pump_until([&] { return logged("mount_watcher: change detected for " + src) == 2; }, "the second resync");
  // The second round applies src with its now 13 entries and the two file sources, 16 calls on top
  // of the first 15.
  pump_until([&] { return sink_->calls() == 30 + 1; }, "the second round");
  EXPECT_FALSE(handle.finished());
  // An idle watcher has no timer pending.
  EXPECT_EQ(clock_.sleepers(), 0u);
}

TEST_F(MountWatcher, SourcesAreReachedOnlyBeneathTheRoot) {
  outside_file("elsewhere/dir/f", "secret");
  file("src/f", "F");
  link("via", outside("elsewhere"));
  const std::string through_link = host("via/dir");
  // The first source passes through the link `via`, which leaves the root, so it is skipped while
  // src is still watched.
  start({through_link, host("src")});
  EXPECT_EQ(logged("mount_watcher: skip " + through_link + ": symlink_metadata open via/dir"), 1u);

  // Changes behind the link raise nothing; the watched source still works.
  outside_file("elsewhere/dir/g", "more");
  file("src/g", "G");
  end_debounce();
  pump_until([&] { return logged("mount_watcher: change detected for " + host("src")) == 1; }, "the resync of src");
  EXPECT_EQ(logged("mount_watcher: change detected for " + through_link), 0u);
}

TEST_F(MountWatcher, DeletedEntriesAreRemovedDeepestFirst) {
  file("src/keep", "k");
  file("src/d/x", "x");
  file("src/d/y/z", "z");
  start({host("src")});

  std::filesystem::remove_all(host("src/d"));
  end_debounce();
  pump_until([&] { return removals().size() == 4; }, "four removals");
  const auto removed = removals();
  EXPECT_EQ(removed.front(), host("src/d/y/z"));
  // x and y lie at the same depth, so either may come first; z must precede its directory y, and d
  // must follow everything it held.
  EXPECT_THAT(std::vector(removed.begin() + 1, removed.end() - 1),
              ::testing::UnorderedElementsAre(host("src/d/x"), host("src/d/y")));
  EXPECT_EQ(removed.back(), host("src/d"));
  EXPECT_EQ(logged("mount_sync: removing stale entry " + host("src/d/y/z")), 1u);
}

TEST_F(MountWatcher, AOneOffSinkFailureRemovesNothingAndIsRetried) {
  file("src/a", "A");
  file("src/b", "B");
  file("src/c", "C");
  start({host("src")});

  // The pass applies the source, then fails at its first entry.
  sink_->fail_nth(2);
  file("src/new", "N");
  end_debounce();
  // The sleeper is now the wait before the retry, which the advance by kPartialRetryBackoff below
  // ends.
  pump_until([&] { return clock_.sleepers() == 1; }, "the partial resync");
  const auto lines = logs_.lines();
  const auto partial = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
    return line.message.starts_with("mount_watcher: partial resync ");
  });
  ASSERT_NE(partial, lines.end());
  EXPECT_EQ(partial->level, platform::log::Level::Error);
  // 14 is the length of "guest refused "; the rest of the message is the refused path.
  const std::string refused = partial->message.substr(partial->message.rfind("guest refused ") + 14);
  EXPECT_TRUE(removals().empty());
  EXPECT_EQ(sink_->entries().size(), 1u);

  clock_.advance(kPartialRetryBackoff);
  // One entry from the partial pass, the source itself, and then all five from the retry: src, a,
  // b, c and new.
  pump_until([&] { return sink_->entries().size() == 1 + 5; }, "the retried resync");
  const auto applied = sink_->lines();
  EXPECT_TRUE(std::any_of(applied.begin(), applied.end(),
                          [&](const std::string& line) { return line.starts_with("file " + refused + " "); }))
      << refused;
  EXPECT_TRUE(removals().empty());
  EXPECT_EQ(logged("mount_watcher: change detected for " + host("src")), 2u);
}

TEST_F(MountWatcher, AnOverflowedQueueResyncsEverySource) {
  file("a/f", "A");
  file("b/f", "B");
  start({host("a"), host("b")});
  std::size_t queue_limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  ASSERT_GT(queue_limit, 0u);

  // Shut before the change, so the watcher gets stuck in its first apply and leaves its event
  // queue unread.
  sink_->block();
  file("a/new", "N");
  end_debounce();
  // calls() counts an apply when it starts, so it reaches 1 while that apply is still held.
  pump_until([&] { return sink_->calls() == 1; }, "the resync of a to hold");
  // While the watcher waits on the guest, more changes than the kernel queues.
  for (std::size_t i = 0; i < queue_limit / 2 + 10; ++i) {
    // Counts on at least two events a round, a creation and a deletion. inotify merges just
    // identical neighbours, so these add up: a limit of 16384 gives 8202 rounds and 16404 events.
    file("b/x", "");
    std::filesystem::remove(host("b/x"));
  }
  sink_->release();
  end_debounce();
  // After the first resync just b was changed, so a second resync of a shows that the overflow
  // reached every source.
  pump_until([&] { return logged("mount_watcher: change detected for " + host("a")) == 2; }, "a resynced again");
  pump_until([&] { return logged("mount_watcher: change detected for " + host("b")) == 1; }, "b resynced");
  EXPECT_EQ(logged("mount_watcher: inotify queue overflowed; resyncing every source"), 1u);
}

TEST_F(MountWatcher, TheRegistryEndsWatchersAndTheirInotifyInstances) {
  file("src/f", "F");
  // Taken first, so that instances the process already holds do not disturb the comparisons.
  const std::size_t baseline = open_inotify_instances();
  platform::async::CancellationToken guest_dead;
  MountWatchers watchers(runtime(), guest_dead);
  const auto id = shared_types::ContainerId::parse("c1").value();
  const std::vector<std::string> sources = {host("src")};
  for (int i = 0; i < 200; ++i) {
    const auto handle = watchers.start(id, WatchedSources(sources, sink_, root_, {}));
    settle();
    // One watcher holds one instance; a leak from an earlier round would raise the count.
    ASSERT_EQ(open_inotify_instances(), baseline + 1);
    watchers.stop(id);
    pump_until([&] { return handle.finished(); }, "a stopped watcher");
  }
  EXPECT_EQ(open_inotify_instances(), baseline);
  EXPECT_EQ(logged("mount_watcher: cancelled"), 200u);

  const auto first = watchers.start(id, WatchedSources(sources, sink_, root_, {}));
  // Starting again under the same id ends the first watcher and leaves the new one running.
  const auto replacement = watchers.start(id, WatchedSources(sources, sink_, root_, {}));
  pump_until([&] { return first.finished(); }, "the replaced watcher");
  const auto other = watchers.start(shared_types::ContainerId::parse("c2").value(), WatchedSources(sources, sink_, root_, {}));
  settle();
  EXPECT_FALSE(replacement.finished());
  // Cancelling the token given to the registry ends the watchers of both containers without a
  // stop() for either.
  guest_dead.cancel();
  pump_until([&] { return replacement.finished() && other.finished(); }, "the sandbox's teardown");
  // 200 stopped in the loop, 1 replaced and 2 ended by the token.
  EXPECT_EQ(logged("mount_watcher: cancelled"), 203u);
  EXPECT_EQ(open_inotify_instances(), baseline);
}

}  // namespace
}  // namespace kelvo::shim::mount_sync
