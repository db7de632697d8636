#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo::cri_proxy {

// A container's writable layer as its shim reported it.
struct StorageFigures {
  std::uint64_t used_bytes = 0;
  std::uint64_t inodes_used = 0;

  friend bool operator==(const StorageFigures&, const StorageFigures&) = default;
};

// What one sandbox's shim answered in a collection pass.
struct SandboxReport {
  std::string sandbox_id;
  std::vector<std::string> asked;                               // the container ids asked of it
  std::vector<std::pair<std::string, StorageFigures>> entries;  // in reply order
};

// The latest storage figures per container id. Copies share the cache; its
// mutex is held only for in-memory work, and a pass is merged under one hold.
class StorageStatsCache {
 public:
  using Figures = std::unordered_map<std::string, StorageFigures>;

  StorageStatsCache() : state_(std::make_shared<State>()) {}

  std::optional<StorageFigures> find(const std::string& container_id) const;

  // Runs `read` on the figures under one hold of the mutex; `read` must not wait.
  template <class Read>
  void with_figures(Read read) const {
    const std::lock_guard lock(state_->mutex);
    read(static_cast<const Figures&>(state_->figures));
  }

  // Drops a removed container's figures now. A pass in progress that still
  // counts the container does not bring them back.
  void evict(const std::string& container_id);

  // A pass is about to take its snapshot of the containers: evictions from
  // here on are kept until its merge.
  void begin_pass();

  // Merges a pass: keeps only `pass_ids`, then stores each report's entries
  // for the ids asked of that sandbox and not evicted since begin_pass.
  // Returns the sandbox id of every entry refused for naming a container not
  // asked of it, once per such entry.
  std::vector<std::string> merge(const std::unordered_set<std::string>& pass_ids,
                                 const std::vector<SandboxReport>& reports);

 private:
  struct State {
    mutable std::mutex mutex;
    Figures figures;
    std::unordered_set<std::string> evicted_in_pass;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelvo::cri_proxy
