#include "shim/mount_sync/sync_pass.hpp"

#include <vector>

#include "shared-types/path_components.hpp"

namespace kelvo::shim::mount_sync {

namespace {

using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::async::BlockingPool;
using platform::fs::RootedDir;
using shared_types::RelativePath;

using ReadResult = Result<std::optional<SyncEntry>>;

Awaitable<ReadResult> read_on_pool(BlockingPool& pool, std::shared_ptr<RootedDir> root, RelativePath relative,
                                   SyncLimits limits) {
  auto read = [root, relative = std::move(relative), limits] { return read_entry(*root, relative, limits); };
  co_return co_await pool.run(std::move(read));
}

Awaitable<Result<std::vector<ListedEntry>>> walk_on_pool(BlockingPool& pool, std::shared_ptr<RootedDir> root,
                                                         RelativePath dir, SyncLimits limits) {
  auto walk = [root, dir = std::move(dir), limits]() -> Result<std::vector<ListedEntry>> {
    std::vector<ListedEntry> listed;
    if (auto walked = walk_source_tree(*root, dir, 0, listed, limits); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    return listed;
  };
  co_return co_await pool.run(std::move(walk));
}

// The listed entry as the guest gets it: a file with the content it has now,
// read from one open of the file. Nothing when it is no longer copyable.
Awaitable<ReadResult> complete_on_pool(BlockingPool& pool, std::shared_ptr<RootedDir> root, ListedEntry listed,
                                       SyncLimits limits) {
  if (!std::holds_alternative<SyncEntry::File>(listed.entry.value)) co_return std::move(listed.entry);
  co_return co_await read_on_pool(pool, std::move(root), std::move(listed.relative), limits);
}

}  // namespace

Awaitable<Result<SyncOutcome>> sync_pass(std::shared_ptr<EntrySink> sink, std::string path,
                                         std::shared_ptr<RootedDir> root, BlockingPool& pool, SyncLimits limits) {
  auto relative = platform::fs::relative_under(*root, path);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  auto source = co_await read_on_pool(pool, root, *relative, limits);
  if (!source) co_return std::unexpected(std::move(source.error()));
  SyncOutcome outcome;
  if (!*source) {
    outcome.listed.emplace();
    co_return outcome;
  }
  if (auto applied = co_await sink->apply(**source); !applied) {
    outcome.partial_error = std::move(applied.error());
    co_return outcome;
  }
  outcome.synced.insert(path);
  PathSet listed;
  listed.insert(path);
  if (!(*source)->is_dir()) {
    outcome.listed = std::move(listed);
    co_return outcome;
  }
  auto tree = co_await walk_on_pool(pool, root, *relative, limits);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  for (const auto& entry : *tree) listed.insert(entry.entry.path());
  outcome.listed = std::move(listed);
  for (auto& listed_entry : *tree) {
    auto entry = co_await complete_on_pool(pool, root, std::move(listed_entry), limits);
    if (!entry) {
      outcome.partial_error = std::move(entry.error());
      co_return outcome;
    }
    if (!*entry) continue;
    if (auto applied = co_await sink->apply(**entry); !applied) {
      outcome.partial_error = std::move(applied.error());
      co_return outcome;
    }
    outcome.synced.insert((*entry)->path());
  }
  co_return outcome;
}

Awaitable<Result<void>> sync_subpath(std::shared_ptr<EntrySink> sink, std::shared_ptr<RootedDir> root,
                                     BlockingPool& pool, std::string source, std::string target, SyncLimits limits) {
  auto relative = platform::fs::relative_under(*root, source);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  const std::string base = shared_types::join_path(root->path(), relative->path());
  auto top = co_await read_on_pool(pool, root, *relative, limits);
  if (!top) co_return std::unexpected(std::move(top.error()));
  const bool is_file = *top && std::holds_alternative<SyncEntry::File>((*top)->value);
  if (!*top || !(is_file || (*top)->is_dir())) {
    co_return std::unexpected(Error("unsupported file type for subpath source: " + source));
  }
  auto moved = rewrite_entry_path(**top, base, target);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  if (auto applied = co_await sink->apply(*moved); !applied || is_file) co_return applied;
  auto tree = co_await walk_on_pool(pool, root, *relative, limits);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  for (auto& listed_entry : *tree) {
    auto entry = co_await complete_on_pool(pool, root, std::move(listed_entry), limits);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    if (!*entry) continue;
    auto rewritten = rewrite_entry_path(**entry, base, target);
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
    if (auto applied = co_await sink->apply(*rewritten); !applied) co_return applied;
  }
  co_return Result<void>{};
}

}  // namespace kelvo::shim::mount_sync
