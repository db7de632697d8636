/*
 * Clears away a sandbox's jail and data directories in two stages: first the mounts under the jail
 * must go, then both directories are removed side by side. The first stage decides what may be
 * deleted: an unreadable mount table ends the run with nothing removed, while leftover mounts keep
 * the jail but may still let the data directory go. Failures come back as a CleanupError, except a
 * failed data directory removal beside a mounted jail, which is only logged.
 */
#include "shim/vm/stop/cleanup_jail.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/logger.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/os_error.hpp"
#include "shim/vm/stop/mount_wait.hpp"
#include "shim/vm/stop/remove_dir.hpp"

namespace kelvo::shim::vm::stop {

namespace {

using Removal = std::expected<void, std::error_code>;

// Both at once, each with its own retries, in this task.
platform::Awaitable<std::tuple<Removal, Removal>> remove_both(const VmServices& services, std::filesystem::path first,
                                                              std::filesystem::path second) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A failed removal is returned as a value, not thrown, so && does not cancel the other one and
  // both results arrive.
  co_return co_await (remove_dir_with_retry(services, std::move(first)) &&
                      remove_dir_with_retry(services, std::move(second)));
}

// With mounts left in the jail, the data directory still goes when nothing is mounted under it.
platform::Awaitable<void> remove_unmounted_data_dir(const VmServices& services, std::filesystem::path data_dir) {
  auto mounts = co_await find_remaining_mounts(services, data_dir);
  // An unreadable table counts like a mounted directory: the data stays.
  if (!mounts || !mounts->empty()) co_return;
  auto removed = co_await remove_dir_with_retry(services, data_dir);
  if (!removed) {
    platform::log::warn(kCleanupLogTarget, "cleanup_jail: failed to remove data dir {} while jail mounts remain: {}",
                        shared_types::lossy_utf8(data_dir.native()), os_error_text(removed.error()));
  }
}

}  // namespace

platform::Awaitable<std::expected<void, CleanupError>> cleanup_jail(const VmServices& services,
                                                                    std::filesystem::path jail_dir,
                                                                    std::filesystem::path data_dir) {
  auto remaining = co_await wait_for_no_mounts(services, jail_dir);
  if (!remaining) co_return std::unexpected(CleanupError::mountinfo_unreadable(jail_dir, std::move(remaining.error())));
  if (!remaining->empty()) {
    co_await remove_unmounted_data_dir(services, data_dir);
    co_return std::unexpected(CleanupError::mounts_remaining(jail_dir, std::move(*remaining), kMountWaitBound));
  }
  auto [jail_removed, data_removed] = co_await remove_both(services, jail_dir, data_dir);
  // If both removals failed, the caller gets the jail's error, because it is checked first.
  if (!jail_removed) co_return std::unexpected(CleanupError::remove_dir(jail_dir, jail_removed.error()));
  if (!data_removed) co_return std::unexpected(CleanupError::remove_dir(data_dir, data_removed.error()));
  co_return std::expected<void, CleanupError>{};
}

}  // namespace kelvo::shim::vm::stop
