#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "shared-types/container_id.hpp"
#include "shim/mount_sync/watcher.hpp"

namespace kelvo::shim::mount_sync {

// The mount watchers of a sandbox's containers, one per container id. Each
// runs under a child of the sandbox's teardown token, so all of them end
// with the sandbox, and each ends with its container.
class MountWatchers {
 public:
  MountWatchers(WatcherRuntime runtime, platform::async::CancellationToken guest_dead)
      : runtime_(std::move(runtime)), guest_dead_(std::move(guest_dead)) {}
  ~MountWatchers();
  MountWatchers(const MountWatchers&) = delete;
  MountWatchers& operator=(const MountWatchers&) = delete;

  // Starts the watcher of `id`, stopping one it had before.
  platform::async::TaskHandle start(const shared_types::ContainerId& id, WatchedSources sources);

  // Stops the watcher of `id`, if it has one (its container is deleted, or its Create failed).
  void stop(const shared_types::ContainerId& id);

 private:
  WatcherRuntime runtime_;
  platform::async::CancellationToken guest_dead_;
  std::mutex mutex_;
  std::unordered_map<std::string, platform::async::CancellationToken> watchers_;
};

}  // namespace kelvo::shim::mount_sync
