// Block devices in the drive pool: one exclusive claim per device, shared by
// reference count, and a quarantine for slots whose drive may still be backed
// by the device.
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mount_table/mountinfo.hpp"
#include "platform/async/shielded.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/path_components.hpp"
#include "shim/vm/drives/drive_pool.hpp"
#include "shim/vm/drives/log_target.hpp"

namespace kelvo::shim::vm::drives {

namespace {

namespace asio = boost::asio;
using platform::Error;

// Compares paths by normalized text, so two spellings that normalize alike count as one device.
// Sharing, the quarantine lookup and the check of returned handles depend on this same test.
bool same_device(const std::filesystem::path& a, const std::filesystem::path& b) {
  return shared_types::normalized_path(a.native()) == shared_types::normalized_path(b.native());
}

// The claim should keep the host from mounting the device; a mount seen
// after the attach means it did not, and the guest and the host could write
// the same file system.
platform::Awaitable<platform::Result<void>> recheck_unmounted(platform::async::BlockingPool& blocking,
                                                              shared_types::HostPaths host,
                                                              std::filesystem::path device) {
  auto entries = co_await mount_table::read_mountinfo(blocking, std::move(host));
  if (!entries) {
    // An unreadable mount table counts as a failed check, because nothing then shows that the host
    // left the device alone.
    co_return std::unexpected(std::move(entries.error()).with_context("re-read mountinfo for post-attach verification"));
  }
  const auto points = mount_table::mounts_on_device(*entries, device.native());
  if (points.empty()) co_return platform::Result<void>{};
  co_return std::unexpected(Error(fmt::format(
      "device {} is still mounted on the host at {} after attach; the exclusive claim should have blocked this — "
      "refusing to proceed",
      device.string(), points)));
}

}  // namespace

// The pool lock is held from the search to the finished handle. Released in between, two checkouts
// of one device could both find no claim and each try to attach it.
platform::Awaitable<std::expected<DeviceCheckout, VmError>> DrivePool::lend_device(std::filesystem::path device) {
  auto slots = co_await slots_.lock();
  for (std::size_t slot = 0; slot < slots->size(); ++slot) {
    auto& claim = (*slots)[slot].claim;
    if (!claim || !same_device(claim->device, device)) continue;
    // Attach and detach both run under the pool lock, so a claim seen here without a serial
    // belongs to a transition that has already ended badly. There is no serial to lend and the
    // state of the drive is unknown, so it is not shared.
    if (!claim->serial) {
      co_return std::unexpected(VmError::api(
          fmt::format("device {} is quarantined in slot {} after an interrupted or failed attach/detach transition",
                      device.string(), slot)));
    }
    // One more increment would wrap the count to 0, which return_device reads as no outstanding
    // handle.
    if (claim->refcount == std::numeric_limits<std::uint64_t>::max()) {
      co_return std::unexpected(
          VmError::api(fmt::format("device {} refcount overflow in slot {}", device.string(), slot)));
    }
    ++claim->refcount;
    platform::log::info(kLogTarget, "Drive checkout: reusing slot={} for device {} (refcount={})", slot,
                        device.string(), claim->refcount);
    // The handle keeps this caller's spelling of the path; return_device compares normalized
    // paths, so it still matches the claim.
    co_return DeviceCheckout(handle(slot, *claim->serial, std::move(device)), true);
  }

  // The job owns its claimer and path, since it runs on another thread and must not depend on this
  // coroutine's locals.
  auto claim_device = [claimer = claimer_, device] { return claimer->claim_exclusive(device); };
  // Claiming the device before a slot means a refused device changes nothing in the pool, and
  // checkout_device then finds no quarantine and spares the sandbox.
  auto claimed = co_await blocking_->run(std::move(claim_device));
  if (!claimed) {
    co_return std::unexpected(VmError::api(fmt::format(
        "cannot take exclusive claim on device {} (release_csi_mount or release_csi_mounts_on_device left it usable "
        "by the host, or another process holds an exclusive claim): {}",
        device.string(), claimed.error().to_string())));
  }
  // When no slot can be had, the descriptor in `claimed` closes on return and the device is
  // released.
  auto taken = co_await claim_slot(*slots);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  const std::size_t slot = *taken;
  auto& entry = (*slots)[slot];
  // Stored before the attach, not after: if the attach fails or is interrupted, the slot still
  // owns the descriptor and keeps the host off a device the drive may already use.
  DeviceClaim claim;
  claim.device = device;
  claim.fd = std::move(*claimed);
  entry.claim = std::move(claim);

  // A failure from here on leaves the claim without a serial: quarantined,
  // since the drive may already be backed by the device.
  auto serial = co_await attach_slot(slot, device);
  if (!serial) co_return std::unexpected(std::move(serial.error()));
  // Here the attach is known to have worked, so a successful reset takes the drive off the device
  // and the slot can be freed rather than quarantined.
  if (auto clash = serial_clash(*slots, slot, *serial, device)) {
    auto reset_done = co_await reset(slot);
    if (reset_done) {
      // Dropping the claim closes the descriptor and gives the device back to the host, so it must
      // come after the reset.
      entry.claim.reset();
      entry.in_use = false;
    } else {
      platform::log::warn(kLogTarget, "Drive checkout: slot={} stays quarantined, its reset failed: {}", slot,
                          reset_done.error().to_string());
    }
    co_return std::unexpected(std::move(*clash));
  }
  // Setting the serial ends the quarantine, and the count of 1 stands for the handle returned
  // below. The serial is copied because the log line and the handle still need it.
  entry.claim->serial = *serial;
  entry.claim->refcount = 1;
  platform::log::info(kLogTarget, "Drive checkout: slot={} drive={} path={} serial={}", slot, drive_id(slot),
                      device.string(), *serial);
  co_return DeviceCheckout(handle(slot, std::move(*serial), std::move(device)), false);
}

platform::Awaitable<bool> DrivePool::quarantines(std::filesystem::path device) {
  auto slots = co_await slots_.lock();
  for (const auto& slot : *slots) {
    if (slot.claim && !slot.claim->serial && same_device(slot.claim->device, device)) co_return true;
  }
  co_return false;
}

platform::Awaitable<platform::Result<DeviceCheckout>> checkout_device(DeviceClaimContext context,
                                                                      std::shared_ptr<DrivePool> pool,
                                                                      std::filesystem::path device) {
  auto lent = co_await pool->lend_device(device);
  if (!lent) {
    // The error from lend_device does not tell whether it came before or after the claim was
    // stored, so the slots are asked. A device refused by the claimer leaves no entry and only
    // this checkout fails; a failed attach leaves one and costs the sandbox.
    const bool quarantined = co_await pool->quarantines(device);
    if (quarantined) {
      context.teardown.cancel();
      co_return std::unexpected(Error(fmt::format("checkout KWJ drive {} left the device quarantined; forcing sandbox "
                                                  "teardown: {}",
                                                  device.string(), lent.error().to_string())));
    }
    co_return std::unexpected(Error(fmt::format("checkout KWJ drive: {}", lent.error().to_string())));
  }
  // The mount table is read only by the checkout that made the attachment; a sharer takes no new
  // claim.
  if (lent->reused) co_return std::move(*lent);

  auto recheck = co_await recheck_unmounted(*pool->blocking_, std::move(context.host), device);
  if (recheck) co_return std::move(*lent);
  // Cancelled before the check-in, so that teardown is requested even if the check-in fails or
  // this coroutine is interrupted while waiting for it.
  context.teardown.cancel();
  // If another checkout has shared the slot since the pool lock was released, this only lowers the
  // count from 2 to 1 and the drive stays attached.
  auto returned = co_await checkin_device(pool, std::move(lent->handle));
  if (!returned) {
    platform::log::warn(kDeviceDrivesLogTarget,
                        "Create: post-attach mountinfo re-check failed for {}, and cleanup checkin also failed: {}",
                        device.string(), returned.error().to_string());
  }
  co_return std::unexpected(Error(fmt::format("post-attach mountinfo re-check for {} failed; forcing sandbox teardown: {}",
                                              device.string(), recheck.error().to_string())));
}

platform::Awaitable<std::expected<bool, VmError>> DrivePool::return_device(PoolDrive drive) {
  auto slots = co_await slots_.lock();
  // Image slots carry no claim, so a handle from DrivePool::checkout is refused here, just as
  // checkin refuses slots that have one.
  if (drive.slot >= slots->size() || !(*slots)[drive.slot].claim) {
    co_return std::unexpected(
        VmError::api(fmt::format("checkin_device: slot {} was not checked out via checkout_device", drive.slot)));
  }
  auto& entry = (*slots)[drive.slot];
  auto& claim = *entry.claim;
  // Catches a stale handle whose slot has since been lent to another device.
  if (!same_device(claim.device, drive.host_path)) {
    co_return std::unexpected(VmError::api(fmt::format("checkin_device: slot {} is attached to {}, handle names {}",
                                                       drive.slot, claim.device.string(), drive.host_path.string())));
  }
  if (!claim.serial || claim.refcount == 0) {
    co_return std::unexpected(
        VmError::api(fmt::format("checkin_device: slot {} has no outstanding handle", drive.slot)));
  }
  // With two handles out, the first check-in takes the count from 2 to 1 and returns false; the
  // second finds 1 and goes on to detach.
  if (claim.refcount > 1) {
    --claim.refcount;
    platform::log::info(kLogTarget, "Drive checkin: slot={} still shared (refcount={})", drive.slot, claim.refcount);
    co_return false;
  }
  // Quarantined until the drive is known to be off the device.
  claim.refcount = 0;
  claim.serial.reset();
  auto reset_done = co_await reset(drive.slot);
  // The claim and its descriptor stay in the slot, so the host still cannot take the device and
  // lend_device reports it as quarantined.
  if (!reset_done) co_return std::unexpected(std::move(reset_done.error()));
  entry.in_use = false;
  // This also ends the object that `claim` refers to, so that reference must not be used below.
  entry.claim.reset();
  platform::log::info(kLogTarget, "Drive checkin: slot={} drive={} detached", drive.slot, drive.drive_id);
  co_return true;
}

platform::Awaitable<std::expected<bool, VmError>> checkin_device(std::shared_ptr<DrivePool> pool, PoolDrive drive) {
  using Outcome = std::expected<bool, VmError>;
  // return_device clears the serial before its reset, so stopping it halfway would leave the slot
  // quarantined. The task therefore owns both the pool and the handle and can outlive its caller.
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

}  // namespace kelvo::shim::vm::drives
