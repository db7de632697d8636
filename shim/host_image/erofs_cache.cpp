#include "shim/host_image/erofs_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/flock.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/host_image/eviction.hpp"
#include "shim/host_image/reflink_copy.hpp"
#include "shim/host_image/snapshot_export.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

namespace log = platform::log;

// How long a load waits before it tries a held build lock again: a build
// takes minutes, and a try is one system call.
constexpr platform::async::Duration kBuildLockRetry = std::chrono::milliseconds(100);

// The chain id's build lock, waited for on `clock` holding no thread: another
// shim may build the image for minutes, and waiters on threads would take the
// pool from every other job, the holder's publication copy among them.
// Cancelled, the wait closes the lock file.
platform::Awaitable<platform::Result<platform::fs::FileLock>> take_build_lock(platform::async::BlockingPool& blocking,
                                                                             platform::async::Clock& clock,
                                                                             std::filesystem::path dir,
                                                                             std::string chain) {
  auto path = dir / (chain + ".lock");
  auto open = [dir = std::move(dir), path]() -> platform::Result<platform::fs::UniqueFd> {
    if (auto created = platform::fs::create_directories(dir, 0777); !created) {
      return std::unexpected(platform::Error(fmt::format("create erofs cache dir {}", dir.string()),
                                             platform::Error::os(created.error().os_errno())));
    }
    return platform::fs::FileLock::open(path, "erofs build lock", 0666);
  };
  auto file = co_await blocking.run(std::move(open));
  if (!file) co_return std::unexpected(std::move(file.error()));
  while (true) {
    auto locked = platform::fs::FileLock::try_lock(*file, path);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (*locked) co_return std::move(**locked);
    co_await clock.sleep(kBuildLockRetry);
  }
}

// Flushes a file or directory to stable storage.
platform::Result<void> sync_path(const std::filesystem::path& path, int flags) {
  platform::fs::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW));
  if (!fd || ::fsync(fd.get()) != 0) return std::unexpected(platform::Error::os(errno));
  return {};
}

// Fills `destination` from the cache file `cached` of chain id `chain`; false when the caller must build.
bool load_image_erofs_from_cache(const std::filesystem::path& cached, const std::filesystem::path& destination,
                                 const std::string& chain, const platform::async::Clock& clock) {
  struct stat st {};
  if (::stat(cached.c_str(), &st) != 0) return false;
  log::info(kImageLoadLogTarget, "load_image_erofs: cache hit for chain_id={}", chain);
  // The modification time is the file's last use, which keeps it from eviction.
  platform::fs::UniqueFd touch(::open(cached.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (!touch || ::futimens(touch.get(), times) != 0) {
    log::warn(kImageLoadLogTarget, "failed to touch erofs cache mtime: {}",
              platform::Error::os(errno).to_string());
  }
  if (auto copied = reflink_or_copy(cached, destination, clock); !copied) {
    log::warn(kImageLoadLogTarget, "cache hit copy failed, rebuilding: {}", copied.error().to_string());
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path ErofsCache::cache_file(const containerd::ChainId& chain_id) const {
  return dir_ / (chain_id.to_string() + ".erofs");
}

platform::Awaitable<bool> ErofsCache::fill_from_cache(const std::filesystem::path& destination,
                                                     const containerd::ChainId& chain_id) const {
  // Everything by value: the shim's exit may destroy this cache while the job still waits in the pool.
  auto fill = [cached = cache_file(chain_id), destination, chain = chain_id.to_string(), clock = clock_] {
    return load_image_erofs_from_cache(cached, destination, chain, *clock);
  };
  // A job that could not run is a miss: the build path follows.
  const auto filled = co_await blocking_->run(std::move(fill));
  co_return filled && *filled;
}

platform::Awaitable<platform::Result<void>> ErofsCache::load_image_erofs(std::filesystem::path destination,
                                                                         containerd::ChainId chain_id,
                                                                         const containerd::Connection& connection,
                                                                         std::string ns,
                                                                         SharedImageDrives image_drives) {
  const bool cached = co_await fill_from_cache(destination, chain_id);
  if (cached) co_return platform::Result<void>();
  const std::string chain = chain_id.to_string();

  const auto waited_from = clock_->now();
  auto locked = co_await take_build_lock(*blocking_, *clock_, dir_, chain);
  if (!locked) co_return std::unexpected(std::move(locked.error()).with_context("erofs build lock"));
  // Shared with the publication's copy, which a cancelled load leaves running.
  const auto lock = std::make_shared<platform::fs::FileLock>(std::move(*locked));
  log::info(kImageLoadLogTarget, "load_image_erofs: acquired build lock for chain_id={} after {}", chain,
            platform::elapsed_text(clock_->now() - waited_from));

  // Another shim, or another request of this one, may have published it meanwhile.
  const bool published_meanwhile = co_await fill_from_cache(destination, chain_id);
  if (published_meanwhile) {
    log::info(kImageLoadLogTarget, "load_image_erofs: build deduplicated for chain_id={}", chain);
    co_return platform::Result<void>();
  }
  auto built = co_await export_snapshot_as_erofs(connection, std::move(ns), chain_id, destination, mkfs_);
  if (!built) co_return std::unexpected(std::move(built.error()).with_context("erofs build"));
  co_await publish(destination, chain_id, std::move(image_drives), lock);
  co_return platform::Result<void>();
}

platform::Awaitable<void> ErofsCache::publish(const std::filesystem::path& built, const containerd::ChainId& chain_id,
                                              SharedImageDrives image_drives,
                                              std::shared_ptr<const platform::fs::FileLock> build_lock) {
  const std::string chain = chain_id.to_string();
  const auto temporary = dir_ / fmt::format(".{}.erofs.{}.tmp", chain, ::getpid());
  const auto cached = cache_file(chain_id);
  if (auto created = platform::fs::create_directories(dir_, 0777); !created) {
    log::warn(kImageLoadLogTarget, "failed to create erofs cache dir: {}", created.error().to_string());
    co_return;
  }
  // Synced before the rename: a crash must never leave a short file under the final name.
  // On the blocking pool, as a full copy moves the whole image. The job holds
  // the build lock until it ends: a cancelled load stops waiting for it, and
  // the next build of the image must not copy into the same temporary file.
  auto copy = [built, temporary, clock = clock_, build_lock = std::move(build_lock)]() -> platform::Result<void> {
    auto written = reflink_or_copy(built, temporary, *clock);
    if (written) written = sync_path(temporary, O_RDONLY);
    return written;
  };
  const auto written = co_await blocking_->run(std::move(copy));
  if (!written) {
    log::warn(kImageLoadLogTarget, "failed to write erofs cache temp file: {}", written.error().to_string());
    ::unlink(temporary.c_str());
    co_return;
  }
  if (::rename(temporary.c_str(), cached.c_str()) != 0) {
    log::warn(kImageLoadLogTarget, "failed to rename erofs cache temp file: {}",
              platform::Error::os(errno).to_string());
    ::unlink(temporary.c_str());
    co_return;
  }
  if (auto synced = sync_path(dir_, O_RDONLY | O_DIRECTORY); !synced) {
    log::warn(kImageLoadLogTarget, "failed to sync erofs cache dir: {}", synced.error().to_string());
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(cached, ec);
  log::info(kImageLoadLogTarget, "load_image_erofs: cached {}.erofs ({})", chain, size_text(ec ? 0 : size));

  std::set<std::string> keep;
  {
    auto drives = co_await image_drives->lock();
    for (const auto& [mounted, drive] : *drives) keep.insert(mounted + ".erofs");
  }
  // Detached: the request does not wait for the trim.
  auto evict = [blocking = blocking_, dir = dir_, keep = std::move(keep),
                now = clock_->system_now()]() -> platform::Awaitable<void> {
    auto run = [dir, keep, now] { evict_stale_files(dir, keep, now); };
    co_await blocking->run(std::move(run));
  };
  platform::async::spawn(co_await boost::asio::this_coro::executor, platform::async::CancellationToken(),
                         "evict_stale_files", std::move(evict));
}

}  // namespace kelvo::shim::host_image
