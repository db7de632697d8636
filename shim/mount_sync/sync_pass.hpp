#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shim/mount_sync/path_set.hpp"
#include "shim/mount_sync/source_tree.hpp"
#include "shim/mount_sync/sync_entry.hpp"

// Copying a host source into the guest through an EntrySink. Host reads run
// on the blocking pool; entries are applied one at a time, each awaited.
namespace kelvo::shim::mount_sync {

struct SyncOutcome {
  // The paths whose entries were applied.
  PathSet synced;
  // Present when applying an entry (or reading a file's content just before)
  // failed and the pass stopped there.
  std::optional<platform::Error> partial_error;
  // Everything the host had when the pass listed it; absent when the pass
  // stopped before its listing was complete.
  std::optional<PathSet> listed;
};

// Applies the entry at the absolute host `path` below `root` and, for a
// directory, every entry below it, in listing order. Fails, having applied
// nothing below the source, when the tree cannot be read; a failing apply
// ends the pass early with a partial outcome instead.
platform::Awaitable<platform::Result<SyncOutcome>> sync_pass(std::shared_ptr<EntrySink> sink, std::string path,
                                                             std::shared_ptr<platform::fs::RootedDir> root,
                                                             platform::async::BlockingPool& pool,
                                                             SyncLimits limits = {});

// The same with every entry moved from under `source` to under `target`;
// the first failure of any step is the error.
platform::Awaitable<platform::Result<void>> sync_subpath(std::shared_ptr<EntrySink> sink,
                                                         std::shared_ptr<platform::fs::RootedDir> root,
                                                         platform::async::BlockingPool& pool, std::string source,
                                                         std::string target, SyncLimits limits = {});

}  // namespace kelvo::shim::mount_sync
