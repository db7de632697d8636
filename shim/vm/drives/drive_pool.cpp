/*
 * Lends a fixed set of VM drives to image files and points each back at a placeholder file
 * afterwards. A checkout claims a slot under the pool lock, attaches the file and reads its serial
 * without that lock, then retakes it to compare and record the serial. Meanwhile `in_use` keeps
 * other checkouts off the slot. Failed checkouts and check-ins share one release path, which
 * resets the drive before freeing the slot. Helpers that take the slots as an argument need the
 * caller to hold the pool lock; those that lock it themselves must be called without it.
 */
#include "shim/vm/drives/drive_pool.hpp"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::shim::vm::drives {

namespace {

constexpr std::size_t kPlaceholderBytes = 4096;

// An empty error code means success, so a caller's `if (written)` is the failure branch.
std::error_code write_placeholder(const std::filesystem::path& path) {
  // The file lies in the jail: never follow a link planted there, nor wait
  // for a reader of a FIFO planted there.
  platform::fs::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  // A link as the last path component gives ELOOP here, and a FIFO without a reader gives ENXIO.
  if (!fd) return std::error_code(errno, std::system_category());
  const std::string zeros(kPlaceholderBytes, '\0');
  if (auto written = platform::fs::write_all(fd.get(), zeros); !written) {
    return std::error_code(written.error().os_errno(), std::system_category());
  }
  return {};
}

// write_placeholder on the pool; a job that failed there gives the pool's error.
platform::Awaitable<std::error_code> write_placeholder_on(platform::async::BlockingPool& pool,
                                                          std::filesystem::path path) {
  auto write = [path = std::move(path)] { return write_placeholder(path); };
  const auto written = co_await pool.run(std::move(write));
  co_return written ? *written : platform::async::background_task_failed_code();
}

}  // namespace

// The blocking pool is kept by address, so it must outlive this object, including any task that
// still holds a reference to it.
DrivePool::DrivePool(std::size_t slot_count, std::filesystem::path pool_dir, std::filesystem::path images_dir,
                     SharedVmBackend vm, platform::async::BlockingPool& blocking)
    : pool_dir_(std::move(pool_dir)),
      images_dir_(std::move(images_dir)),
      vm_(std::move(vm)),
      blocking_(&blocking),
      slots_(slot_count) {}

std::string DrivePool::drive_id(std::size_t slot) { return fmt::format("image_{}", slot); }

PoolDrive DrivePool::handle(std::size_t slot, std::string serial, std::filesystem::path host_path) {
  return PoolDrive(drive_id(slot), std::move(serial), std::move(host_path), slot);
}

std::filesystem::path DrivePool::placeholder(std::size_t slot) const {
  return pool_dir_ / fmt::format("image_{}.bin", slot);
}

platform::Awaitable<std::expected<std::size_t, VmError>> DrivePool::claim_slot(Slots& slots) {
  std::size_t slot = 0;
  while (slot < slots.size() && !slots[slot].is_free()) ++slot;
  if (slot == slots.size()) co_return std::unexpected(VmError::resource_exhausted("no drives available"));
  // Written before the slot is marked, so a failed write leaves the slot free for a later
  // checkout.
  if (const auto written = co_await write_placeholder_on(*blocking_, placeholder(slot)); written) {
    co_return std::unexpected(VmError::io(written));
  }
  slots[slot].in_use = true;
  co_return slot;
}

platform::Awaitable<std::expected<std::string, VmError>> DrivePool::attach_slot(std::size_t slot,
                                                                                std::filesystem::path host_path) {
  // One backend lock covers both calls, so no other attach can come between this one and its
  // serial read.
  auto backend = co_await vm_->lock();
  auto attached = co_await (*backend)->attach_drive(drive_id(slot), host_path, std::nullopt);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // If only this read fails, the drive already shows the file, so callers must treat any error as
  // a possible attachment.
  co_return co_await (*backend)->drive_serial(std::move(host_path));
}

// Touches no slot state, so it works with the pool lock held, as in return_device, or without it,
// as in release_image_slot. The backend lock is taken only after the file is written.
platform::Awaitable<std::expected<void, VmError>> DrivePool::reset(std::size_t slot) {
  auto path = placeholder(slot);
  if (const auto written = co_await write_placeholder_on(*blocking_, path); written) {
    co_return std::unexpected(VmError::io(written));
  }
  auto backend = co_await vm_->lock();
  co_return co_await (*backend)->attach_drive(drive_id(slot), std::move(path), std::nullopt);
}

std::optional<VmError> DrivePool::serial_clash(const Slots& slots, std::size_t slot, const std::string& serial,
                                               const std::filesystem::path& host_path) {
  for (std::size_t other = 0; other < slots.size(); ++other) {
    // A slot without a serial holds an empty optional, which equals no string, so free and
    // quarantined slots never clash.
    if (other != slot && slots[other].serial() == serial) {
      return VmError::api(
          fmt::format("drive serial {} of {} is already lent in slot {}; the guest could not tell "
                      "the drives apart",
                      serial, host_path.string(), other));
    }
  }
  return std::nullopt;
}

platform::Awaitable<std::expected<PoolDrive, VmError>> DrivePool::checkout(std::filesystem::path host_path) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::size_t slot = 0;
  {
    // This scope drops the pool lock before lend_slot, which takes it again itself.
    auto slots = co_await slots_.lock();
    auto claimed = co_await claim_slot(*slots);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    slot = *claimed;
  }
  std::exception_ptr interrupted;
  try {
    co_return co_await lend_slot(slot, std::move(host_path));
  } catch (...) {
    // Only exceptions arrive here; for an error it returns, lend_slot has already tried to give
    // the slot back.
    interrupted = std::current_exception();
  }
  // Cancelled (or thrown out) between the claim and the handle: nobody could
  // ever check the slot in. The caller cannot wait any more, so a task of its
  // own gives it back.
  auto give_back = [pool = shared_from_this(), slot]() -> platform::Awaitable<void> {
    co_await pool->give_back_claimed(slot);
  };
  // A fresh token, so the cancellation that ended the caller does not stop the give-back as well.
  platform::async::spawn(executor, platform::async::CancellationToken(), "give back drive slot", std::move(give_back));
  std::rethrow_exception(interrupted);
}

platform::Awaitable<std::expected<PoolDrive, VmError>> DrivePool::lend_slot(std::size_t slot,
                                                                            std::filesystem::path host_path) {
  auto serial = co_await attach_slot(slot, host_path);
  if (!serial) co_return std::unexpected(co_await abandon_checkout(slot, std::move(serial.error())));

  std::optional<VmError> clash;
  {
    auto slots = co_await slots_.lock();
    clash = serial_clash(*slots, slot, *serial, host_path);
    // Recorded under the same lock as the check. If two checkouts attach files with equal serials
    // at once, the second to get here sees the first one's entry and fails.
    if (!clash) (*slots)[slot].image_serial = *serial;
  }
  // Done after the lock's scope ends, because giving the slot back locks the pool again.
  if (clash) co_return std::unexpected(co_await abandon_checkout(slot, std::move(*clash)));
  platform::log::info(kLogTarget, "Drive checkout: slot={} drive={} path={} serial={}", slot, drive_id(slot),
                      host_path.string(), *serial);
  co_return handle(slot, std::move(*serial), std::move(host_path));
}

platform::Awaitable<VmError> DrivePool::abandon_checkout(std::size_t slot, VmError error) {
  co_await give_back_claimed(slot);
  // The caller gets the error that ended the checkout; a failed reset is only logged.
  co_return error;
}

platform::Awaitable<void> DrivePool::give_back_claimed(std::size_t slot) {
  // Kept, failed checkouts would exhaust the pool; the drive may show the
  // file, so it goes back to the placeholder first.
  auto released = co_await release_image_slot(slot);
  if (!released) {
    platform::log::warn(kLogTarget, "Drive checkout: slot={} stays taken, its reset failed: {}", slot,
                        released.error().to_string());
  }
}

platform::Awaitable<std::expected<void, VmError>> DrivePool::checkin(PoolDrive drive) {
  {
    auto slots = co_await slots_.lock();
    // A slot with a claim belongs to a device and must go through checkin_device, which counts its
    // handles.
    if (drive.slot >= slots->size() || (*slots)[drive.slot].claim || !(*slots)[drive.slot].in_use) {
      co_return std::unexpected(
          VmError::api(fmt::format("checkin: slot {} was not checked out via checkout", drive.slot)));
    }
    auto& serial = (*slots)[drive.slot].image_serial;
    // An empty optional differs from any string, so a slot still being attached or already being
    // returned is refused, as is a stale handle with another serial.
    if (serial != drive.serial) {
      co_return std::unexpected(VmError::api(fmt::format("checkin: slot {} has no outstanding handle", drive.slot)));
    }
    // A second check-in of this handle now finds no outstanding one.
    serial.reset();
  }
  // `in_use` is still set, so no checkout can claim the slot while its drive is being reset.
  co_return co_await release_image_slot(drive.slot);
}

platform::Awaitable<std::expected<void, VmError>> DrivePool::release_image_slot(std::size_t slot) {
  auto reset_done = co_await reset(slot);
  if (!reset_done) co_return reset_done;
  // Locked only now: reset has let go of the backend lock, which keeps to the order of pool lock
  // first.
  auto slots = co_await slots_.lock();
  (*slots)[slot].in_use = false;
  platform::log::info(kLogTarget, "Drive checkin: slot={} drive={}", slot, drive_id(slot));
  co_return std::expected<void, VmError>{};
}

}  // namespace kelvo::shim::vm::drives
