/*
 * Copies a host file or tree into the guest through an EntrySink. Both entry points resolve the
 * path against the root and apply the source entry first, then walk the tree on the blocking pool
 * and feed the listing through ListedReader, which reads file contents shortly before they are
 * applied. Applies stay on the coroutine and follow listing order, so a directory reaches the
 * guest ahead of its contents. sync_pass keeps a record of its progress and returns it even when
 * an apply fails; sync_subpath also moves the paths and reports just success or the first error.
 */
#include "shim/mount_sync/sync_pass.hpp"

#include <deque>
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
  // The job shares ownership of the root and holds its own path and limits, so it can still run
  // after the awaiting coroutine is gone.
  auto read = [root, relative = std::move(relative), limits] { return read_entry(*root, relative, limits); };
  co_return co_await pool.run(std::move(read));
}

Awaitable<Result<std::vector<ListedEntry>>> walk_on_pool(BlockingPool& pool, std::shared_ptr<RootedDir> root,
                                                         RelativePath dir, SyncLimits limits) {
  auto walk = [root, dir = std::move(dir), limits]() -> Result<std::vector<ListedEntry>> {
    std::vector<ListedEntry> listed;
    // The source counts as depth 0, so max_depth is measured from it and not from the root.
    if (auto walked = walk_source_tree(*root, dir, 0, listed, limits); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
    return listed;
  };
  co_return co_await pool.run(std::move(walk));
}

// Hands out listed entries as the guest gets them: a file with the content
// it has now, read from one open of the file; nothing when it is no longer
// copyable. Files are read in batches on the pool, one hand-off per batch
// rather than per file; a batch holds at most one WriteFile's worth of
// listed content (or a single larger file), so memory stays bounded.
class ListedReader {
 public:
  ListedReader(BlockingPool& pool, std::shared_ptr<RootedDir> root, std::vector<ListedEntry> listed, SyncLimits limits)
      : pool_(pool), root_(std::move(root)), listed_(std::move(listed)), limits_(limits) {}

  // nullopt once every listed entry was handed out, or after a failure.
  Awaitable<std::optional<ReadResult>> next() {
    // A failed read is the last element of ready_ and leaves next_ at the end, so the call after
    // the one that returns the error yields nullopt.
    if (ready_.empty()) {
      if (next_ == listed_.size()) co_return std::nullopt;
      co_await read_batch();
    }
    ReadResult entry = std::move(ready_.front());
    ready_.pop_front();
    co_return entry;
  }

 private:
  static constexpr std::size_t kBatchEntries = 256;

  Awaitable<void> read_batch() {
    std::uint64_t bytes = 0;
    std::size_t end = next_;
    // The first entry is taken whatever its size, so a batch is never empty and one large file
    // cannot stall the reader. With the default limit of 4,128,768 bytes, files of 3 MiB and 1 MiB
    // add up to 4,194,304 and go into two batches.
    for (; end < listed_.size() && end - next_ < kBatchEntries; ++end) {
      bytes += listed_[end].size;
      if (bytes > limits_.max_file_bytes && end > next_) break;
    }
    // The job owns what it reads: a cancelled pass stops waiting, not the job.
    std::vector<ListedEntry> batch(std::make_move_iterator(listed_.begin() + next_),
                                   std::make_move_iterator(listed_.begin() + end));
    auto read = [root = root_, limits = limits_, batch = std::move(batch)]() mutable {
      std::deque<ReadResult> completed;
      for (auto& listed : batch) {
        // Links and directories were complete when listed; just files still need their content.
        if (!std::holds_alternative<SyncEntry::File>(listed.entry.value)) {
          completed.emplace_back(std::move(listed.entry));
          continue;
        }
        completed.push_back(read_entry(*root, listed.relative, limits));
        // The error stays in the queue behind the entries read before it, so those are still
        // applied first.
        if (!completed.back()) break;
      }
      return completed;
    };
    // The entries before `end` have been moved out of listed_ and must not be visited again.
    next_ = end;
    auto batch_read = co_await pool_.run(std::move(read));
    // A failure of the job itself becomes a queue of one error, so ready_ is not empty here and
    // back() below is valid.
    ready_ =
        batch_read ? std::move(*batch_read) : std::deque<ReadResult>{std::unexpected(std::move(batch_read.error()))};
    // Nothing after a failed read is handed out.
    if (!ready_.back()) next_ = listed_.size();
  }

  BlockingPool& pool_;
  std::shared_ptr<RootedDir> root_;
  std::vector<ListedEntry> listed_;
  SyncLimits limits_;
  std::size_t next_ = 0;
  std::deque<ReadResult> ready_;
};

}  // namespace

Awaitable<Result<SyncOutcome>> sync_pass(std::shared_ptr<EntrySink> sink, std::string path,
                                         std::shared_ptr<RootedDir> root, BlockingPool& pool, SyncLimits limits) {
  auto relative = platform::fs::relative_under(*root, path);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  auto source = co_await read_on_pool(pool, root, *relative, limits);
  if (!source) co_return std::unexpected(std::move(source.error()));
  SyncOutcome outcome;
  if (!*source) {
    // An empty listing says the host has nothing to copy at this path; an absent one would say
    // that it is unknown.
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
  // The source directory has been applied by now, but the outcome recording it is dropped in
  // favour of the error.
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  // Collected before the tree is moved into the reader, and stored before anything below the
  // source is applied, so an early return still carries the full listing.
  for (const auto& entry : *tree) listed.insert(entry.entry.path());
  outcome.listed = std::move(listed);
  ListedReader reader(pool, root, std::move(*tree), limits);
  while (auto entry = co_await reader.next()) {
    if (!*entry) {
      outcome.partial_error = std::move(entry->error());
      co_return outcome;
    }
    // No longer copyable since it was listed: it stays in `listed` but does not enter `synced`.
    if (!**entry) continue;
    if (auto applied = co_await sink->apply(***entry); !applied) {
      outcome.partial_error = std::move(applied.error());
      co_return outcome;
    }
    outcome.synced.insert((**entry)->path());
  }
  co_return outcome;
}

Awaitable<Result<void>> sync_subpath(std::shared_ptr<EntrySink> sink, std::shared_ptr<RootedDir> root,
                                     BlockingPool& pool, std::string source, std::string target, SyncLimits limits) {
  auto relative = platform::fs::relative_under(*root, source);
  if (!relative) co_return std::unexpected(std::move(relative.error()));
  // The prefix to replace is built from the root and the relative path, not from the caller's
  // spelling of `source`; rewrite_entry_path fails for an entry that is not under it.
  const std::string base = shared_types::join_path(root->path(), relative->path());
  auto top = co_await read_on_pool(pool, root, *relative, limits);
  if (!top) co_return std::unexpected(std::move(top.error()));
  const bool is_file = *top && std::holds_alternative<SyncEntry::File>((*top)->value);
  // A link as the source is refused here, while links found below a directory source are copied.
  if (!*top || !(is_file || (*top)->is_dir())) {
    co_return std::unexpected(Error("unsupported file type for subpath source: " + source));
  }
  auto moved = rewrite_entry_path(**top, base, target);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  // One return serves both a refused apply and a finished single file, which has no tree to walk.
  if (auto applied = co_await sink->apply(*moved); !applied || is_file) co_return applied;
  auto tree = co_await walk_on_pool(pool, root, *relative, limits);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  ListedReader reader(pool, root, std::move(*tree), limits);
  while (auto entry = co_await reader.next()) {
    if (!*entry) co_return std::unexpected(std::move(entry->error()));
    if (!**entry) continue;
    auto rewritten = rewrite_entry_path(***entry, base, target);
    if (!rewritten) co_return std::unexpected(std::move(rewritten.error()));
    if (auto applied = co_await sink->apply(*rewritten); !applied) co_return applied;
  }
  co_return Result<void>{};
}

}  // namespace kelvo::shim::mount_sync
