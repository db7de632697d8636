// The numbered drive slots through which image files and host block devices
// reach a running VM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/vm/drives/device_claimer.hpp"
#include "shim/vm/vm_backend.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm::drives {

// A lent slot: what the guest needs to find the drive and what returning it takes.
struct PoolDrive {
  // Not an aggregate: g++ 12 destroys aggregate temporaries inside co_await twice.
  PoolDrive(std::string id, std::string drive_serial, std::filesystem::path path, std::size_t slot_number)
      : drive_id(std::move(id)), serial(std::move(drive_serial)), host_path(std::move(path)), slot(slot_number) {}

  std::string drive_id;  // "image_{slot}"
  std::string serial;    // the guest sees the drive under this serial
  std::filesystem::path host_path;
  std::size_t slot = 0;
};

// A device's handle and whether it shares an attachment made earlier.
struct DeviceCheckout {
  DeviceCheckout(PoolDrive device_handle, bool shared) : handle(std::move(device_handle)), reused(shared) {}

  PoolDrive handle;
  bool reused = false;
};

// What a device checkout needs of its sandbox.
struct DeviceClaimContext {
  // Cancelled when the checkout leaves state behind that only a sandbox
  // teardown clears.
  platform::async::CancellationToken teardown;
  // Where the host mount table is read again after an attach.
  shared_types::HostPaths host;
};

// Slot n lends the VM drive "image_{n}"; while it is not lent the drive is
// backed by the placeholder "image_{n}.bin" (4096 zero bytes) in the pool
// directory, which is the VM monitor's jail root. Lock order: the pool's
// lock first, then the VM backend lock, never the other way round. Always
// owned by a shared_ptr: a cancelled checkout's slot is given back by a task
// that keeps the pool alive.
class DrivePool : public std::enable_shared_from_this<DrivePool> {
 public:
  DrivePool(std::size_t slot_count, std::filesystem::path pool_dir, std::filesystem::path images_dir,
            SharedVmBackend vm, platform::async::BlockingPool& blocking);
  DrivePool(const DrivePool&) = delete;
  DrivePool& operator=(const DrivePool&) = delete;

  const std::filesystem::path& pool_dir() const { return pool_dir_; }
  const std::filesystem::path& images_dir() const { return images_dir_; }

  // How host block devices are claimed; the exclusive open unless replaced.
  void set_device_claimer(std::shared_ptr<DeviceClaimer> claimer) { claimer_ = std::move(claimer); }

  // Lends the lowest free slot to the image file at `host_path`: "no drives
  // available" (resource exhausted) when none is free. A failed attach or
  // serial read, a serial already lent, and a caller cancelled once the slot
  // is claimed give the slot back (pointed at its placeholder); only a slot
  // whose reset fails stays taken.
  platform::Awaitable<std::expected<PoolDrive, VmError>> checkout(std::filesystem::path host_path);

  // Points an image slot back at its placeholder and frees it; when that
  // fails the slot stays taken for the sandbox's life.
  platform::Awaitable<std::expected<void, VmError>> checkin(PoolDrive drive);

 private:
  friend platform::Awaitable<platform::Result<DeviceCheckout>> checkout_device(DeviceClaimContext context,
                                                                               std::shared_ptr<DrivePool> pool,
                                                                               std::filesystem::path device);
  friend platform::Awaitable<std::expected<bool, VmError>> checkin_device(std::shared_ptr<DrivePool> pool,
                                                                          PoolDrive drive);

  // A host block device bound to a slot, held open with O_EXCL so that nothing
  // on the host mounts or claims it meanwhile.
  struct DeviceClaim {
    std::filesystem::path device;
    // Absent while an attach or detach is in progress and after one failed:
    // the slot is then quarantined.
    std::optional<std::string> serial;
    std::uint64_t refcount = 0;
    platform::fs::UniqueFd fd;
  };

  struct Slot {
    bool in_use = false;
    // The serial of the image lent here, once attached.
    std::optional<std::string> image_serial;
    std::optional<DeviceClaim> claim;

    bool is_free() const { return !in_use && !claim; }
    const std::optional<std::string>& serial() const { return claim ? claim->serial : image_serial; }
  };
  using Slots = std::vector<Slot>;

  static constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::vm::drive_pool";

  static std::string drive_id(std::size_t slot);
  static PoolDrive handle(std::size_t slot, std::string serial, std::filesystem::path host_path);
  std::filesystem::path placeholder(std::size_t slot) const;

  // Picks the lowest free slot, resets its placeholder and marks it in use;
  // the caller holds the pool lock.
  platform::Awaitable<std::expected<std::size_t, VmError>> claim_slot(Slots& slots);
  // Points the slot's drive at `host_path` and reads its serial, under the VM backend lock.
  platform::Awaitable<std::expected<std::string, VmError>> attach_slot(std::size_t slot,
                                                                       std::filesystem::path host_path);
  // Rewrites the placeholder and points the slot's drive back at it.
  platform::Awaitable<std::expected<void, VmError>> reset(std::size_t slot);
  // Resets an image slot taken out of service and frees it.
  platform::Awaitable<std::expected<void, VmError>> release_image_slot(std::size_t slot);
  // checkout's work after the claim: the attach, the serial check and the handle.
  platform::Awaitable<std::expected<PoolDrive, VmError>> lend_slot(std::size_t slot, std::filesystem::path host_path);
  // A checkout that failed after its claim: the slot goes back unless its reset fails too.
  platform::Awaitable<VmError> abandon_checkout(std::size_t slot, VmError error);
  // Gives the slot back, logging when its reset fails and it stays taken.
  platform::Awaitable<void> give_back_claimed(std::size_t slot);
  // checkout_device's work up to the attach, under the pool lock throughout.
  platform::Awaitable<std::expected<DeviceCheckout, VmError>> lend_device(std::filesystem::path device);
  // Whether a slot holds `device` in transition.
  platform::Awaitable<bool> quarantines(std::filesystem::path device);
  // checkin_device's work, under the pool lock throughout: whether it detached the drive.
  platform::Awaitable<std::expected<bool, VmError>> return_device(PoolDrive drive);
  // Serials are cut to 20 digits, so two different files can share one; the
  // guest could then open the wrong drive.
  static std::optional<VmError> serial_clash(const Slots& slots, std::size_t slot, const std::string& serial,
                                             const std::filesystem::path& host_path);

  std::filesystem::path pool_dir_;
  std::filesystem::path images_dir_;
  SharedVmBackend vm_;
  platform::async::BlockingPool* blocking_;
  std::shared_ptr<DeviceClaimer> claimer_ = exclusive_open_claimer();
  platform::async::Guarded<Slots> slots_;
};

// Lends a slot to the host block device at `device`, or shares the slot that
// already holds it (refcount plus one, `reused`). The device is claimed
// first; a failed attach quarantines the slot. After a fresh attach the host
// mount table must not show the device. Whatever leaves a quarantine or a
// doubtful claim behind cancels the context's teardown token.
platform::Awaitable<platform::Result<DeviceCheckout>> checkout_device(DeviceClaimContext context,
                                                                      std::shared_ptr<DrivePool> pool,
                                                                      std::filesystem::path device);

// Returns a handle of checkout_device: true when it was the last one, and
// the drive went back to its placeholder and the claim was released; a failed
// reset leaves the slot quarantined. Runs as a task of its own, so a
// cancelled caller never abandons it halfway.
platform::Awaitable<std::expected<bool, VmError>> checkin_device(std::shared_ptr<DrivePool> pool, PoolDrive drive);

}  // namespace kelvo::shim::vm::drives
