/*
 * Gives access to the path of whichever entry kind a SyncEntry holds, and moves that path from one
 * base directory to another.
 */
#include "shim/mount_sync/sync_entry.hpp"

#include <fmt/format.h>

#include "shared-types/path_components.hpp"

namespace kelvo::shim::mount_sync {

const std::string& SyncEntry::path() const {
  return std::visit([](const auto& entry) -> const std::string& { return entry.path; }, value);
}

// With source /s/a and target /t, entry /s/a/b leaves the rest b and becomes /t/b.
platform::Result<SyncEntry> rewrite_entry_path(const SyncEntry& entry, std::string_view source, std::string_view target) {
  const auto rest = shared_types::strip_path_prefix(entry.path(), source);
  if (!rest) {
    return std::unexpected(platform::Error(fmt::format("rewrite_entry_path: entry {} is not under source {}: prefix not found",
                                                       entry.path(), source)));
  }
  SyncEntry moved = entry;
  std::visit([&](auto& e) { e.path = shared_types::join_path(target, *rest); }, moved.value);
  return moved;
}

}  // namespace kelvo::shim::mount_sync
