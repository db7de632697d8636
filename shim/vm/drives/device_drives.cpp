// Block devices in the drive pool: one exclusive claim per device, shared by
// reference count, and a quarantine for slots whose drive may still be backed
// by the device.
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/shielded.hpp"
#include "platform/log/logger.hpp"
#include "shim/vm/drives/block_device.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::vm {

namespace {

namespace asio = boost::asio;

}  // namespace

platform::Awaitable<std::expected<PoolDrive, VmError>> checkout_device(std::shared_ptr<DrivePool> pool,
                                                                       std::filesystem::path device) {
  auto slots = co_await pool->slots_.lock();
  for (std::size_t slot = 0; slot < slots->size(); ++slot) {
    auto& claim = (*slots)[slot].claim;
    if (!claim || claim->device != device) continue;
    if (!claim->serial) {
      co_return std::unexpected(VmError::api(
          fmt::format("device {} is quarantined in slot {} after an interrupted or failed attach/detach transition",
                      device.string(), slot)));
    }
    if (claim->refcount == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(
          VmError::api(fmt::format("device {} refcount overflow in slot {}", device.string(), slot)));
    }
    ++claim->refcount;
    platform::log::info(DrivePool::kLogTarget, "Drive checkout: reusing slot={} for device {} (refcount={})", slot,
                        device.string(), claim->refcount);
    co_return DrivePool::handle(slot, *claim->serial, std::move(device));
  }

  auto open = [device] { return open_block_device_exclusive(device); };
  auto claimed = co_await pool->blocking_->run(std::move(open));
  if (!claimed) {
    co_return std::unexpected(VmError::api(fmt::format(
        "cannot take exclusive claim on device {} (release_csi_mount or release_csi_mounts_on_device left it usable "
        "by the host, or another process holds an exclusive claim): {}",
        device.string(), claimed.error().to_string())));
  }
  auto taken = co_await pool->take_free_slot(*slots);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  const std::size_t slot = *taken;
  auto& entry = (*slots)[slot];
  entry.claim.emplace();
  entry.claim->device = device;
  entry.claim->fd = std::move(*claimed);

  // A failure from here on leaves the claim without a serial: quarantined,
  // since the drive may already be backed by the device.
  auto serial = co_await pool->attach(slot, device);
  if (!serial) co_return std::unexpected(std::move(serial.error()));
  if (auto clash = DrivePool::serial_clash(*slots, slot, *serial, device)) {
    auto reset_done = co_await pool->reset(slot);
    if (reset_done) {
      entry.claim.reset();
      entry.in_use = false;
    } else {
      platform::log::warn(DrivePool::kLogTarget, "Drive checkout: slot={} stays quarantined, its reset failed: {}",
                          slot, reset_done.error().to_string());
    }
    co_return std::unexpected(std::move(*clash));
  }
  entry.claim->serial = *serial;
  entry.claim->refcount = 1;
  platform::log::info(DrivePool::kLogTarget, "Drive checkout: slot={} drive={} path={} serial={}", slot,
                      DrivePool::drive_id(slot), device.string(), *serial);
  co_return DrivePool::handle(slot, std::move(*serial), std::move(device));
}

platform::Awaitable<std::expected<void, VmError>> DrivePool::return_device(PoolDrive drive) {
  auto slots = co_await slots_.lock();
  if (drive.slot >= slots->size() || !(*slots)[drive.slot].claim) {
    co_return std::unexpected(
        VmError::api(fmt::format("checkin_device: slot {} was not checked out via checkout_device", drive.slot)));
  }
  auto& entry = (*slots)[drive.slot];
  auto& claim = *entry.claim;
  if (claim.device != drive.host_path) {
    co_return std::unexpected(VmError::api(fmt::format("checkin_device: slot {} is attached to {}, handle names {}",
                                                       drive.slot, claim.device.string(), drive.host_path.string())));
  }
  if (!claim.serial || claim.refcount == 0) {
    co_return std::unexpected(
        VmError::api(fmt::format("checkin_device: slot {} has no outstanding handle", drive.slot)));
  }
  if (claim.refcount > 1) {
    --claim.refcount;
    platform::log::info(kLogTarget, "Drive checkin: slot={} still shared (refcount={})", drive.slot, claim.refcount);
    co_return std::expected<void, VmError>{};
  }
  // Quarantined until the drive is known to be off the device.
  claim.refcount = 0;
  claim.serial.reset();
  auto reset_done = co_await reset(drive.slot);
  if (!reset_done) co_return reset_done;
  entry.in_use = false;
  entry.claim.reset();
  platform::log::info(kLogTarget, "Drive checkin: slot={} drive={} detached", drive.slot, drive.drive_id);
  co_return std::expected<void, VmError>{};
}

platform::Awaitable<std::expected<void, VmError>> checkin_device(std::shared_ptr<DrivePool> pool, PoolDrive drive) {
  using Outcome = std::expected<void, VmError>;
  auto work = [pool = std::move(pool), drive = std::move(drive)]() mutable -> platform::Awaitable<Outcome> {
    try {
      co_return co_await pool->return_device(std::move(drive));
    } catch (const std::exception& failure) {
      co_return std::unexpected(VmError::api(fmt::format("checkin_device task failed: {}", failure.what())));
    }
  };
  // A task of its own: cancelling the caller leaves the check-in running.
  const auto executor = co_await asio::this_coro::executor;
  auto result = co_await platform::async::run_shielded(executor, "checkin_device", std::move(work));
  if (!result) {
    co_return std::unexpected(VmError::api("checkin_device task failed: the task ended without a result"));
  }
  co_return std::move(*result);
}

}  // namespace kelvo::shim::vm
