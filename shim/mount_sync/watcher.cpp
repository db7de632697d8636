/*
 * Turns inotify events into repeated sync passes over the sources they concern. start() registers
 * the watches and hands the descriptor to an asio stream, and must return true before run() is
 * entered. run() then loops: wait, read events, let a burst settle, resync. Events and due retries
 * both feed pending_, which run() empties before each round of resyncs. A resync compares the new
 * pass with the set recorded in sources_.synced, removes stale entries through the sink and
 * records the result. Cancellation is noticed only in the idle wait.
 */
#include "shim/mount_sync/watcher.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/path_components.hpp"
#include "shim/mount_sync/inotify_events.hpp"
#include "shim/mount_sync/sync_pass.hpp"

namespace kelvo::shim::mount_sync {

namespace {

namespace asio = platform::async::asio;
namespace log = platform::log;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::async::CancellationToken;
using platform::async::TimePoint;
using platform::fs::UniqueFd;

constexpr std::string_view kTarget = "kelvo_sandbox_shim::mount_sync";

std::size_t component_count(std::string_view path) { return shared_types::path_components(path).size(); }

class Watcher {
 public:
  Watcher(WatchedSources sources, CancellationToken cancel, WatcherRuntime runtime)
      : sources_(std::move(sources)), cancel_(std::move(cancel)), runtime_(std::move(runtime)),
        stream_(runtime_.executor) {}

  // Adds the watches; false when there is nothing to watch.
  Result<bool> start() {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return std::unexpected(Error::from_errno("inotify_init1", errno));
    for (const auto& source : sources_.paths) {
      // A source that cannot be opened counts as success here and is merely skipped; an error
      // means the root descriptor or the inotify call itself failed, and that stops the whole
      // start.
      if (auto added = add_watch(inotify.get(), source); !added) return std::unexpected(std::move(added.error()));
    }
    if (table_.empty()) return false;
    boost::system::error_code failed;
    stream_.assign(inotify.get(), failed);
    if (failed) return std::unexpected(Error("register inotify stream: " + failed.message()));
    // The stream owns the descriptor once assign has succeeded, so it is released here to keep it
    // from being closed twice. On the earlier returns the UniqueFd still closes it.
    inotify.release();
    return true;
  }

  // Handles one wake per turn. A retry wake skips both the read and the debounce, since its
  // sources are already known; events that arrive meanwhile stay queued in the kernel for a later
  // turn.
  Awaitable<Result<void>> run() {
    for (;;) {
      const Wake wake = co_await wait_idle();
      if (wake == Wake::Cancelled) {
        log::info(kTarget, "mount_watcher: cancelled");
        co_return Result<void>{};
      }
      if (wake == Wake::Retry) {
        take_due_retries();
      } else {
        if (auto read = read_events(); !read) co_return std::unexpected(std::move(read.error()));
        if (ended_) co_return Result<void>{};
        // Events whose watch descriptor is not in table_ add nothing, so there is no burst to wait
        // for.
        if (pending_.empty()) continue;
        if (auto collected = co_await debounce(); !collected) co_return collected;
      }
      // Taken out as a whole before the first suspension, so pending_ starts empty for the next
      // round while the loop walks a set that nothing else changes.
      const auto pending = std::exchange(pending_, {});
      for (const auto& source : pending) co_await resync(source);
      // The end of the stream may have been seen during the debounce; the sources gathered until
      // then are still resynced before the loop stops.
      if (ended_) co_return Result<void>{};
    }
  }

 private:
  enum class Wake { Readable, Cancelled, Retry };

  // The directory whose entries change `source`: the source itself, or the
  // directory holding a file or link source. Reached only beneath the root;
  // the watch is added through the open descriptor, so no path text is
  // resolved again.
  Result<void> add_watch(int inotify, const std::string& source) {
    auto& root = *sources_.root;
    auto relative = platform::fs::relative_under(root, source);
    auto entry = relative ? platform::fs::open_entry(root, *relative) : std::unexpected(relative.error());
    if (!entry) {
      log::info(kTarget, "mount_watcher: skip {}: {}", source, entry.error().message());
      return {};
    }
    // Declared outside the branch so that the parent's descriptor stays open until
    // inotify_add_watch has used it; `watched` only borrows a number from here, from the entry or
    // from the root.
    UniqueFd parent;
    int watched = entry->fd.get();
    const mode_t type = entry->status.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFLNK) {
      auto root_fd = root.fd();
      if (!root_fd) return std::unexpected(std::move(root_fd.error()));
      watched = *root_fd;
      // An empty parent means the file or link lies directly beneath the root, so the root
      // directory itself is watched.
      if (const std::string above = relative->parent(); !above.empty()) {
        auto opened = platform::fs::open_beneath(*root_fd, above, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!opened) {
          log::info(kTarget, "mount_watcher: skip {}: open parent of {}", source, relative->path());
          return {};
        }
        parent = std::move(*opened);
        watched = parent.get();
      }
    } else if (type != S_IFDIR) {
      return {};
    }
    const int wd = ::inotify_add_watch(inotify, platform::fs::proc_self_fd_path(watched).c_str(), kWatchMask);
    if (wd < 0) return std::unexpected(Error::from_errno("inotify_add_watch " + source, errno));
    // inotify returns the same descriptor when one directory is added twice. With sources /a/x and
    // /a/y, both files, the two share one wd, and an event in /a marks both as pending.
    table_[wd].push_back(source);
    return {};
  }

  // Waits for readiness without consuming anything, so losing the race against a timer or the
  // token loses no events.
  Awaitable<void> readable() {
    co_await stream_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }

  Awaitable<Wake> wait_idle() {
    using namespace asio::experimental::awaitable_operators;
    // Checked before waiting so that a token cancelled during a resync ends the loop even when
    // more events are already queued.
    if (cancel_.is_cancelled()) co_return Wake::Cancelled;
    if (retries_.empty()) {
      const auto woke = co_await (readable() || cancel_.cancelled());
      co_return woke.index() == 0 ? Wake::Readable : Wake::Cancelled;
    }
    // The earliest retry bounds the wait; retries_ is known to be non-empty here, so min_element
    // never yields end().
    const TimePoint next_retry = std::min_element(retries_.begin(), retries_.end(), [](const auto& a, const auto& b) {
                                   return a.second < b.second;
                                 })->second;
    const auto woke = co_await (readable() || cancel_.cancelled() || runtime_.clock->sleep_until(next_retry));
    // The index follows the order of the operands above: 0 is the stream, 1 the token, 2 the
    // timer.
    co_return woke.index() == 0 ? Wake::Readable : woke.index() == 1 ? Wake::Cancelled : Wake::Retry;
  }

  // Collects the changes the kernel has queued, without waiting.
  Result<void> read_events() {
    std::array<char, kEventBufferBytes> buffer;
    for (;;) {
      const ssize_t n = ::read(stream_.native_handle(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The descriptor is non-blocking, so EAGAIN means the queue is drained and is the normal
        // way out of this loop.
        if (errno == EAGAIN) return {};
        return std::unexpected(Error::from_errno("read inotify events", errno));
      }
      if (n == 0) {
        ended_ = true;
        return {};
      }
      const EventBatch batch = parse_events(std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
      if (batch.overflowed) {
        log::info(kTarget, "mount_watcher: inotify queue overflowed; resyncing every source");
        // An overflow means events were lost and their watches are unknown, so every source that
        // has a watch is taken as changed.
        for (const auto& [wd, sources] : table_) pending_.insert(sources.begin(), sources.end());
      }
      for (const int wd : batch.watches) {
        if (const auto it = table_.find(wd); it != table_.end()) pending_.insert(it->second.begin(), it->second.end());
      }
    }
  }

  // Gathers the rest of a burst until the window after its first change ends.
  Awaitable<Result<void>> debounce() {
    using namespace asio::experimental::awaitable_operators;
    // Fixed once and not extended by later events, so a steady stream of changes cannot postpone
    // the resync. If the window opens at 0 ms and another event comes at 90 ms, it still closes at
    // 100 ms.
    const TimePoint deadline = runtime_.clock->now() + kDebounce;
    while (!ended_ && runtime_.clock->now() < deadline) {
      const auto woke = co_await (readable() || runtime_.clock->sleep_until(deadline));
      if (woke.index() == 1) break;
      if (auto read = read_events(); !read) co_return read;
    }
    co_return Result<void>{};
  }

  // Moves each source whose time has come into pending_ and drops its entry; resync() adds a new
  // one if the pass stops early again.
  void take_due_retries() {
    const TimePoint now = runtime_.clock->now();
    for (auto it = retries_.begin(); it != retries_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      pending_.insert(it->first);
      it = retries_.erase(it);
    }
  }

  // Starts from what the new pass applied, then decides for each previously recorded path whether
  // the guest keeps it. If the pass fails outright, the recorded set stays as it was.
  Awaitable<void> resync(const std::string& source) {
    log::info(kTarget, "mount_watcher: change detected for {}", source);
    auto outcome = co_await sync_pass(sources_.sink, source, sources_.root, *runtime_.pool);
    if (!outcome) {
      log::error(kTarget, "mount_watcher: resync {} failed: {}", source, outcome.error().message());
      co_return;
    }
    const PathSet* old = sources_.synced.find(source);
    PathSet next = std::move(outcome->synced);
    std::vector<std::string> stale;
    if (old != nullptr) {
      for (auto& path : old->paths()) {
        // Without a complete listing, a missing path proves nothing about the host, so the old
        // entries stay recorded and none is removed.
        if (!outcome->listed) {
          next.insert(std::move(path));
        } else if (!outcome->listed->contains(path)) {
          stale.push_back(std::move(path));
        } else {
          // Listed but not reached: the guest still has it.
          next.insert(std::move(path));
        }
      }
    }
    // Deeper paths go first so that a directory's contents are removed before the directory:
    // /d/a/b before /d/a. Paths of equal depth keep their order.
    std::stable_sort(stale.begin(), stale.end(), [](const std::string& a, const std::string& b) {
      return component_count(a) > component_count(b);
    });
    for (auto& path : stale) {
      log::info(kTarget, "mount_sync: removing stale entry {}", path);
      const SyncEntry removal{SyncEntry::Remove{path}};
      if (auto removed = co_await sources_.sink->apply(removal); !removed) {
        log::error(kTarget, "mount_sync: failed to remove {}: {}", path, removed.error().message());
        // Kept in the recorded set because the guest may still have it; a later resync then finds
        // it stale again and repeats the removal.
        next.insert(std::move(path));
      }
    }
    sources_.synced[source] = std::move(next);
    if (outcome->partial_error) {
      log::error(kTarget, "mount_watcher: partial resync {} failed: {}", source, outcome->partial_error->message());
      retries_[source] = runtime_.clock->now() + kPartialRetryBackoff;
    } else {
      // A complete pass triggered by an event also settles a retry that was still waiting.
      retries_.erase(source);
    }
  }

  WatchedSources sources_;
  CancellationToken cancel_;
  WatcherRuntime runtime_;
  asio::posix::stream_descriptor stream_;
  // Watch descriptor to the sources registered under it.
  std::unordered_map<int, std::vector<std::string>> table_;
  // A set, so many events for one source within a burst lead to a single resync.
  std::set<std::string> pending_;
  // Sources whose last resync stopped early, and when to try them again.
  std::map<std::string, TimePoint> retries_;
  bool ended_ = false;
};

}  // namespace

Awaitable<Result<void>> mount_watcher(WatchedSources sources, CancellationToken cancel, WatcherRuntime runtime) {
  Watcher watcher(std::move(sources), std::move(cancel), std::move(runtime));
  auto started = watcher.start();
  if (!started) co_return std::unexpected(std::move(started.error()));
  // With no source to watch, the watcher ends at once and reports success.
  if (!*started) co_return Result<void>{};
  co_return co_await watcher.run();
}

platform::async::TaskHandle spawn_mount_watcher(WatchedSources sources, CancellationToken cancel,
                                                WatcherRuntime runtime) {
  auto executor = runtime.executor;
  // The captures are moved out when the task runs, which is why the lambda is mutable and can be
  // run only once.
  auto task = [sources = std::move(sources), cancel = std::move(cancel), runtime]() mutable -> Awaitable<void> {
    auto ended = co_await mount_watcher(std::move(sources), std::move(cancel), std::move(runtime));
    if (!ended) log::error(kTarget, "mount watcher exiting: {}", ended.error().message());
  };
  // The watcher notices its own token while idle, so that a resync in
  // progress finishes first; the task's token is never cancelled.
  return platform::async::spawn(executor, CancellationToken(), "mount_watcher", std::move(task));
}

}  // namespace kelvo::shim::mount_sync
