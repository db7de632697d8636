#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shim/mount_sync/path_set.hpp"
#include "shim/mount_sync/sync_entry.hpp"

// The mount-propagation watcher: keeps the guest's copies of a container's
// host sources current. It watches each source's directory with inotify
// (not recursively) and, 100 ms after the first event of a burst, runs the
// plain pass over every source that changed, then removes from the guest
// what the host no longer lists.
namespace kelvo::shim::mount_sync {

// Changes within this window after the first one are resynced together.
inline constexpr std::chrono::milliseconds kDebounce{100};
// A source whose resync stopped at a failing entry is resynced again after this.
inline constexpr std::chrono::seconds kPartialRetryBackoff{1};

// What a watcher keeps in sync.
struct WatchedSources {
  WatchedSources(std::vector<std::string> paths, std::shared_ptr<EntrySink> sink,
                 std::shared_ptr<platform::fs::RootedDir> root, PathMap<PathSet> synced)
      : paths(std::move(paths)), sink(std::move(sink)), root(std::move(root)), synced(std::move(synced)) {}

  // Absolute host source paths, in the order they were copied.
  std::vector<std::string> paths;
  std::shared_ptr<EntrySink> sink;
  std::shared_ptr<platform::fs::RootedDir> root;
  // Per source, the entries its last pass applied.
  PathMap<PathSet> synced;
};

// Where watchers run: the io executor, the pool for host reads and the clock of the debounce.
struct WatcherRuntime {
  WatcherRuntime(platform::async::asio::any_io_executor executor, platform::async::BlockingPool& pool,
                 platform::async::Clock& clock)
      : executor(std::move(executor)), pool(&pool), clock(&clock) {}

  platform::async::asio::any_io_executor executor;
  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
};

// Watches until `cancel` is cancelled while idle, or an error ends it.
platform::Awaitable<platform::Result<void>> mount_watcher(WatchedSources sources, platform::async::CancellationToken cancel,
                                                          WatcherRuntime runtime);

// Starts mount_watcher as a task of its own and returns at once; an error
// that ends it is logged ("mount watcher exiting: ...").
platform::async::TaskHandle spawn_mount_watcher(WatchedSources sources, platform::async::CancellationToken cancel,
                                                WatcherRuntime runtime);

}  // namespace kelvo::shim::mount_sync
