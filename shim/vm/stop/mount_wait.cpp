/*
 * Alternates between reading the mount table and unmounting what it lists under a directory, until
 * a read finds nothing or the time is up. Read errors are retried within the same bound, so a
 * passing failure does not end the wait.
 */
#include "shim/vm/stop/mount_wait.hpp"

#include "mount_table/mountinfo.hpp"
#include "mount_table/mounts_under.hpp"
#include "platform/log/logger.hpp"
#include "shim/vm/stop/cleanup_jail.hpp"
#include "shim/vm/stop/umount.hpp"

namespace kelvo::shim::vm::stop {

namespace {

using namespace std::chrono_literals;

constexpr platform::async::Duration kRecheckPause = 50ms;

}  // namespace

platform::Awaitable<platform::Result<std::vector<std::filesystem::path>>> find_remaining_mounts(
    const VmServices& services, std::filesystem::path dir) {
  auto table = co_await mount_table::read_mountinfo(*services.pool, services.paths);
  if (!table) co_return std::unexpected(std::move(table.error()));
  std::vector<std::filesystem::path> points;
  points.reserve(table->size());
  for (auto& entry : *table) points.push_back(std::move(entry.mount_point));
  co_return mount_table::mounts_under(points, dir);
}

platform::Awaitable<platform::Result<std::vector<std::filesystem::path>>> wait_for_no_mounts(
    const VmServices& services, std::filesystem::path dir) {
  const auto deadline = services.clock->now() + kMountWaitBound;
  platform::async::Duration pause{0};
  for (;;) {
    auto remaining = co_await find_remaining_mounts(services, dir);
    // Taken after the read, so the read that ends the wait may finish past the deadline, and an
    // empty list still counts as success then.
    const bool expired = services.clock->now() >= deadline;
    if (remaining && remaining->empty()) co_return remaining;
    if (expired) co_return remaining;
    if (remaining) {
      for (const auto& point : *remaining) try_umount(point);
    } else {
      platform::log::warn(kCleanupLogTarget, "wait_for_no_mounts: retrying mountinfo read: {}",
                          remaining.error().to_string());
    }
    co_await services.clock->sleep(pause);
    // The first recheck follows at once, later ones after 50 ms: reads at 0, 0, 50, 100 and so on
    // up to 500 if the work itself takes no time.
    pause = kRecheckPause;
  }
}

}  // namespace kelvo::shim::vm::stop
