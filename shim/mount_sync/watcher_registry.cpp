/*
 * Tracks one cancellation token per container id under a mutex; starting, stopping and destroying
 * cancel watchers without waiting for their tasks to end.
 */
#include "shim/mount_sync/watcher_registry.hpp"

namespace kelvo::shim::mount_sync {

MountWatchers::~MountWatchers() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, token] : watchers_) token.cancel();
}

platform::async::TaskHandle MountWatchers::start(const shared_types::ContainerId& id, WatchedSources sources) {
  auto token = guest_dead_.child();
  {
    std::lock_guard lock(mutex_);
    auto [slot, inserted] = watchers_.try_emplace(id.text(), token);
    // try_emplace leaves an existing token in place, so the exchange stores the new one and
    // cancels the old.
    if (!inserted) std::exchange(slot->second, token).cancel();
  }
  return spawn_mount_watcher(std::move(sources), std::move(token), runtime_);
}

void MountWatchers::stop(const shared_types::ContainerId& id) {
  std::lock_guard lock(mutex_);
  if (const auto it = watchers_.find(id.text()); it != watchers_.end()) {
    it->second.cancel();
    watchers_.erase(it);
  }
}

}  // namespace kelvo::shim::mount_sync
