#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shared-types/relative_path.hpp"
#include "shim/mount_sync/sync_entry.hpp"

// Reading a host source tree below a rooted directory into entries.
namespace kelvo::shim::mount_sync {

// Directories deeper than this below the source are refused.
inline constexpr std::uint32_t kMaxTreeDepth = 4096;
// The most content one WriteFile can carry: the ttrpc frame less room for
// the request's other fields.
inline constexpr std::size_t kMaxFileBytes = (std::size_t{4} << 20) - (std::size_t{64} << 10);
// What one pass may list and copy.
inline constexpr std::size_t kPassEntryBudget = 100'000;
inline constexpr std::uint64_t kPassByteBudget = std::uint64_t{1} << 30;

// The bounds of a pass; tests lower them.
struct SyncLimits {
  SyncLimits() {}

  std::uint32_t max_depth = kMaxTreeDepth;
  std::size_t max_file_bytes = kMaxFileBytes;
  std::size_t max_entries = kPassEntryBudget;
  std::uint64_t max_bytes = kPassByteBudget;
};

// The entry at `relative` below `root` with its content; nothing for a
// socket, FIFO or device node. The entry is opened once, without following
// a link, and a file's content is read from that same open inode.
platform::Result<std::optional<SyncEntry>> read_entry(platform::fs::RootedDir& root,
                                                      const shared_types::RelativePath& relative,
                                                      const SyncLimits& limits = {});

// An entry of a listing, with its path below the root. A file's content is
// not read yet: read_entry reads it when the entry is applied.
struct ListedEntry {
  shared_types::RelativePath relative;
  SyncEntry entry;
  // A file's size when it was listed.
  std::uint64_t size = 0;
};

// Appends every entry below the directory `dir` (not `dir` itself) to `out`,
// depth first, each directory before its contents, names in the kernel's
// order. `depth` is that of `dir` below the source. On an error the entries
// appended so far are of no use.
platform::Result<void> walk_source_tree(platform::fs::RootedDir& root, const shared_types::RelativePath& dir,
                                        std::uint32_t depth, std::vector<ListedEntry>& out,
                                        const SyncLimits& limits = {});

}  // namespace kelvo::shim::mount_sync
