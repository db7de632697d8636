/*
 * Holds the latest figures per container id behind one mutex, which each method takes before
 * touching the state. A collection pass calls begin_pass before it looks at the containers, then
 * merge when the replies are in. An evict between the two is remembered, so a reply that still
 * names the container cannot store it again.
 */
#include "cri-proxy/storage_stats_cache.hpp"

#include <algorithm>

namespace kelvo::cri_proxy {

std::optional<StorageFigures> StorageStatsCache::find(const std::string& container_id) const {
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->figures.find(container_id);
  if (found == state_->figures.end()) return std::nullopt;
  return found->second;
}

void StorageStatsCache::evict(const std::string& container_id) {
  const std::lock_guard lock(state_->mutex);
  state_->figures.erase(container_id);
  state_->evicted_in_pass.insert(container_id);
}

void StorageStatsCache::begin_pass() {
  const std::lock_guard lock(state_->mutex);
  state_->evicted_in_pass.clear();
}

std::vector<std::string> StorageStatsCache::merge(const std::unordered_set<std::string>& pass_ids,
                                                  const std::vector<SandboxReport>& reports) {
  std::vector<std::string> refused;
  const std::lock_guard lock(state_->mutex);
  // Goes by pass_ids alone, so a container without a reply keeps its earlier figures.
  std::erase_if(state_->figures, [&](const auto& entry) { return !pass_ids.contains(entry.first); });
  for (const auto& report : reports) {
    for (const auto& [container_id, figures] : report.entries) {
      if (std::find(report.asked.begin(), report.asked.end(), container_id) == report.asked.end()) {
        refused.push_back(report.sandbox_id);
      } else if (!state_->evicted_in_pass.contains(container_id)) {
        // A reply that repeats an id ends with the last figures.
        state_->figures.insert_or_assign(container_id, figures);
      }
    }
  }
  state_->evicted_in_pass.clear();
  return refused;
}

}  // namespace kelvo::cri_proxy
