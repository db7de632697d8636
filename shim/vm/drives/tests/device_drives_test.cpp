/*
 * Exercises checkout and check-in of host block devices, using a real loop device and a backend
 * that records attaches and can be told to refuse them. Tests judge a result by the handle or
 * error text, by the recorded attaches, and by whether a second O_EXCL open of the device still
 * gets EBUSY, which shows who holds the claim. The teardown token in the shared context is the
 * other signal: it is cancelled when a device may be left in the guest in an unknown state, and
 * stays untouched after a refusal that came before the attach. Image checkouts from the same pool
 * then show which slot is free.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/loop_device.hpp"
#include "shim/vm/drives/tests/pool_fixture.hpp"

namespace kelvo::shim::vm::drives::testing {
namespace {

using Strings = std::vector<std::string>;

// A loop device over a small file, detached afterwards.
class DeviceDrives : public PoolTest {
 protected:
  void SetUp() override {
    auto loop = platform::testing::LoopDevice::attach(dir_ / "disk.img", 1 << 20, false);
    ASSERT_TRUE(loop) << loop.error().to_string();
    device_ = loop->path();
    loop_.emplace(std::move(*loop));
  }
  // The order matters: the pool holds claims as open descriptors on the device, and a loop device
  // cannot be fully detached while one is open.
  void TearDown() override {
    pool_.reset();  // closes the claims
    loop_.reset();
  }

  // Runs the coroutine to its end on the fixture's loop. The qualified name is needed because this
  // method hides the free function of the same name.
  platform::Result<DeviceCheckout> checkout_device(const std::filesystem::path& device) {
    return run(vm::drives::checkout_device(context_, pool_, device));
  }
  // The value is true when this was the last handle and the device was detached, and false when
  // other handles still share the slot.
  std::expected<bool, VmError> checkin_device(const PoolDrive& drive) {
    return run(vm::drives::checkin_device(pool_, drive));
  }
  // The message of a checkout that failed in the pool.
  static std::string pool_refusal(std::string_view text) { return "checkout KWJ drive: API request failed: " + std::string(text); }

  // What a second exclusive opener (a mount, another claim) gets: 0 or an errno.
  int open_exclusive() const {
    // On Linux, O_EXCL without O_CREAT fails with EBUSY on a block device that is mounted or
    // exclusively open elsewhere. The descriptor closes on return, so a successful probe does not
    // itself keep the device busy.
    platform::fs::UniqueFd fd(::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
  }

  std::optional<platform::testing::LoopDevice> loop_;
  std::filesystem::path device_;
  // Carries the teardown token the tests inspect and the host paths that one test redirects.
  // GoogleTest builds a new fixture for each test, so a cancelled token does not reach the next
  // one.
  DeviceClaimContext context_;
};

// Claims nothing, so the host may keep the device mounted.
class NoClaim final : public DeviceClaimer {
 public:
  // Returns a valid descriptor that has nothing to do with the device, so the checkout goes on as
  // if the claim had succeeded and a host mount is left for the later mountinfo check to find.
  platform::Result<platform::fs::UniqueFd> claim_exclusive(const std::filesystem::path&) override {
    return platform::fs::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
};

// Follows the reference count 1, 2, 1, 0. Only the first checkout and the last check-in reach the
// backend.
TEST_F(DeviceDrives, SharesOneClaimedSlotPerDeviceAndReleasesItWithTheLastHandle) {
  const auto first_checkout = checkout_device(device_);
  ASSERT_TRUE(first_checkout) << first_checkout.error().to_string();
  EXPECT_FALSE(first_checkout->reused);
  const auto* first = &first_checkout->handle;
  EXPECT_EQ(first->slot, 0u);
  EXPECT_EQ(first->drive_id, "image_0");
  EXPECT_EQ(open_exclusive(), EBUSY);

  // The same device, spelt with a doubled separator.
  const auto second_checkout = checkout_device("/dev//" + device_.filename().string());
  ASSERT_TRUE(second_checkout) << second_checkout.error().to_string();
  // Sharing must go by the device and not by the spelling of its path. A second claim on the same
  // device would fail with EBUSY.
  EXPECT_TRUE(second_checkout->reused);
  const auto* second = &second_checkout->handle;
  EXPECT_EQ(second->slot, 0u);
  EXPECT_EQ(second->serial, first->serial);

  // The count drops from 2 to 1, so the drive stays attached and claimed. Comparing with false
  // also fails on an error, since an expected holding an error equals no value.
  EXPECT_EQ(checkin_device(*first), false);
  EXPECT_EQ(open_exclusive(), EBUSY);
  EXPECT_EQ(checkin_device(*second), true);
  EXPECT_EQ(open_exclusive(), 0);
  EXPECT_FALSE(context_.teardown.is_cancelled());

  // Two checkouts and two check-ins leave two attaches: the device, then the placeholder that
  // takes its place.
  EXPECT_EQ(backend_->take_attaches(),
            (Strings{"image_0 <- " + device_.string(), "image_0 <- " + placeholder(0).string()}));
  const std::string dev = device_.string();
  EXPECT_EQ(
      pool_log(),
      (Strings{"Drive checkout: slot=0 drive=image_0 path=" + dev + " serial=" + device_.filename().string(),
               "Drive checkout: reusing slot=0 for device /dev//" + device_.filename().string() + " (refcount=2)",
               "Drive checkin: slot=0 still shared (refcount=1)", "Drive checkin: slot=0 drive=image_0 detached"}));

  // The slot is free again, so the old handle is refused as never checked out. A quarantined slot
  // gives a different error, "has no outstanding handle".
  const auto again = checkin_device(*second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "API request failed: checkin_device: slot 0 was not checked out via checkout_device");
  const auto reused = checkout("/images/a");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot, 0u);
}

// A check-in resets the drive by attaching the placeholder. When that fails the guest may still
// have the device, so neither the slot nor the claim may be given back.
TEST_F(DeviceDrives, AFailedResetQuarantinesTheSlotWithItsClaim) {
  const auto claimed = checkout_device(device_);
  ASSERT_TRUE(claimed);
  const auto* drive = &claimed->handle;
  backend_->refused_attaches.insert(placeholder(0));
  const auto failed = checkin_device(*drive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "API request failed: attach refused: " + placeholder(0).string());
  backend_->refused_attaches.clear();

  EXPECT_EQ(open_exclusive(), EBUSY);
  // The failed check-in used up the handle, so the reset cannot be retried with it, even though
  // the backend would now accept the placeholder.
  const auto again = checkin_device(*drive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "API request failed: checkin_device: slot 0 has no outstanding handle");
  const auto reclaimed = checkout_device(device_);
  ASSERT_FALSE(reclaimed);
  EXPECT_EQ(reclaimed.error().to_string(),
            "checkout KWJ drive " + device_.string() +
                " left the device quarantined; forcing sandbox teardown: API request failed: device " +
                device_.string() + " is quarantined in slot 0 after an interrupted or failed attach/detach transition");
  EXPECT_TRUE(context_.teardown.is_cancelled());
  // Slot 0 stays out of use, so the image gets slot 1. The rest of the pool goes on working.
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 1u);
}

// Differs from an image, whose slot is reset and lent again after a failed attach: a device keeps
// its slot and its claim, and the sandbox is torn down.
TEST_F(DeviceDrives, AFailedAttachQuarantinesTheSlot) {
  backend_->refused_attaches.insert(device_);
  const auto failed = checkout_device(device_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "checkout KWJ drive " + device_.string() +
                                            " left the device quarantined; forcing sandbox teardown: API request "
                                            "failed: attach refused: " +
                                            device_.string());
  EXPECT_TRUE(context_.teardown.is_cancelled());
  // The backend would still refuse this path, yet the error names the quarantine, so the second
  // try ends before any attach.
  const auto reclaimed = checkout_device(device_);
  ASSERT_FALSE(reclaimed);
  EXPECT_NE(reclaimed.error().to_string().find("is quarantined in slot 0"), std::string::npos);
  EXPECT_EQ(open_exclusive(), EBUSY);
}

TEST_F(DeviceDrives, RefusesADeviceItCannotClaimExclusively) {
  const auto plain_file = dir_ / "not-a-device";
  ASSERT_TRUE(platform::fs::write_file(plain_file, ""));
  platform::fs::UniqueFd held(::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(held);
  // Expects the file type bits in octal as the message prints them: 100000 for a regular file,
  // 40000 for a directory. Type has to be checked because open succeeds with O_EXCL on such
  // targets without excluding anyone.
  const auto not_block = [](const std::filesystem::path& path, std::string_view type) {
    return "device " + path.string() + " is not a block device (st_mode & S_IFMT = 0o" + std::string(type) +
           "); O_EXCL grants no exclusivity on non-block targets";
  };
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {device_, "Device or resource busy (os error 16)"},
      {plain_file, not_block(plain_file, "100000")},
      {dir_, not_block(dir_, "40000")},
      {dir_ / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [device, error] : cases) {
    const auto refused = checkout_device(device);
    ASSERT_FALSE(refused) << device;
    EXPECT_EQ(refused.error().to_string(),
              "checkout KWJ drive: API request failed: cannot take exclusive claim on device " + device.string() +
                  " (release_csi_mount or release_csi_mounts_on_device left it usable by the host, or another "
                  "process holds an exclusive claim): " +
                  error);
  }
  // The claim comes before the attach, so these failures never reach the guest: there is nothing
  // to undo, no reason for teardown, and slot 0 is still free.
  EXPECT_TRUE(backend_->take_attaches().empty());
  EXPECT_FALSE(context_.teardown.is_cancelled());
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 0u);
}

// A plain read-only open of a FIFO blocks until a writer appears, which would hang the checkout.
// The claim has to come back at once and report the file type.
TEST_F(DeviceDrives, RefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the claim wait for a writer after all, one comes at the end.
  struct Writer {
    std::filesystem::path fifo;
    // With O_NONBLOCK this open fails at once when no reader is there, which is the normal case.
    // If a thread is still blocked opening the FIFO, it is let go before the fixture is destroyed.
    ~Writer() { platform::fs::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }
  } const writer{fifo};
  const auto refused = checkout_device(fifo);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().ends_with("(st_mode & S_IFMT = 0o10000); O_EXCL grants no exclusivity on non-block targets"))
      << refused.error().to_string();
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 0u);
}

// A handle must match the slot in range, in kind and in host path. Otherwise a wrong handle could
// detach a drive someone else is using.
TEST_F(DeviceDrives, ChecksInOnlyTheDeviceTheSlotHolds) {
  const auto claimed = checkout_device(device_);
  ASSERT_TRUE(claimed);
  const auto* drive = &claimed->handle;
  PoolDrive other = *drive;
  other.host_path = "/dev/other";
  PoolDrive out_of_range = *drive;
  // Slots count from 0, so kSlots, here 3, is the first index past the end.
  out_of_range.slot = kSlots;
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  const std::pair<PoolDrive, std::string> cases[] = {
      {other, "checkin_device: slot 0 is attached to " + device_.string() + ", handle names /dev/other"},
      {out_of_range, "checkin_device: slot 3 was not checked out via checkout_device"},
      {*image, "checkin_device: slot 1 was not checked out via checkout_device"},
  };
  for (const auto& [handle, text] : cases) {
    const auto refused = checkin_device(handle);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(), "API request failed: " + text);
  }
  // None of the refused handles may have lowered the count or dropped the claim; the real handle
  // still works afterwards.
  EXPECT_EQ(open_exclusive(), EBUSY);
  EXPECT_TRUE(checkin_device(*drive));
}

// The clash shows up after the attach, but here the reset succeeds, so the slot and the claim are
// given back instead of quarantined.
TEST_F(DeviceDrives, RefusesADeviceWhoseSerialIsAlreadyLentAndReleasesIt) {
  backend_->serials["/images/a"] = "20490131";
  backend_->serials[device_] = "20490131";
  ASSERT_TRUE(checkout("/images/a"));
  const auto refused = checkout_device(device_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), pool_refusal("drive serial 20490131 of " + device_.string() +
                                                      " is already lent in slot 0; the guest could not tell the drives "
                                                      "apart"));
  EXPECT_EQ(open_exclusive(), 0);
  backend_->serials.erase(device_);
  const auto lent = checkout_device(device_);
  ASSERT_TRUE(lent) << lent.error().to_string();
  // Slot 0 still holds the image, and slot 1 came back from the refused checkout.
  EXPECT_EQ(lent->handle.slot, 1u);
  EXPECT_TRUE(checkin_device(lent->handle));
}

// A check-in abandoned halfway would leave the slot neither lent nor free, so it has to run to its
// end even when the caller that awaits it is cancelled.
TEST_F(DeviceDrives, ACancelledCallerDoesNotAbandonTheCheckin) {
  const auto claimed = checkout_device(device_);
  ASSERT_TRUE(claimed);
  const auto* drive = &claimed->handle;
  // Hold the VM backend lock so that the check-in stops halfway, in its reset.
  auto backend = vm_->try_lock();
  ASSERT_TRUE(backend);
  platform::async::CancellationToken caller;
  auto checkin = [this, &drive]() -> platform::Awaitable<void> { co_await vm::drives::checkin_device(pool_, *drive); };
  auto task = platform::async::spawn(io_.get_executor(), caller, "caller", std::move(checkin));
  platform::testing::drain(io_);
  caller.cancel();
  platform::testing::drain(io_);
  EXPECT_TRUE(task.finished());
  // The caller is finished, but the check-in still waits for the backend lock. The claim must
  // outlive the reset, or the host could take a device the guest still uses.
  EXPECT_EQ(open_exclusive(), EBUSY);

  // Must come before the next checkout, which waits for the check-in and would otherwise never
  // finish.
  backend.reset();
  // The check-in holds the pool lock to its end, so this checkout runs after it.
  const auto next = checkout("/images/a");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);
  EXPECT_EQ(open_exclusive(), 0);
  EXPECT_TRUE(log_.contains("Drive checkin: slot=0 drive=image_0 detached"));
}

// The three images fill the three slots. The device was never attached, so its claim can be
// dropped without a teardown.
TEST_F(DeviceDrives, AFullPoolRefusesANewDeviceAndReleasesItsClaim) {
  for (const char* image : {"/images/a", "/images/b", "/images/c"}) ASSERT_TRUE(checkout(image));
  const auto refused = checkout_device(device_);
  ASSERT_FALSE(refused);
  // A full pool is resource exhaustion, not an API failure.
  EXPECT_EQ(refused.error().to_string(), "checkout KWJ drive: no drives available");
  EXPECT_EQ(open_exclusive(), 0);
  EXPECT_FALSE(context_.teardown.is_cancelled());
}

TEST_F(DeviceDrives, ADeviceStillMountedAfterTheAttachIsCheckedInAndForcesTeardown) {
  pool_->set_device_claimer(std::make_shared<NoClaim>());
  const std::string dev = device_.string();
  std::filesystem::create_directories(dir_ / "proc/self");
  // Two entries name the device, at /a and /b, and both must appear in the error. The root entry
  // names another source and must not.
  ASSERT_TRUE(platform::fs::write_file(dir_ / "proc/self/mountinfo",
                                       "21 1 259:1 / / rw - ext4 /dev/root rw\n"
                                       "36 21 7:0 / /a rw - ext4 " + dev + " rw\n"
                                       "37 21 7:0 / /b rw - ext4 " + dev + " rw\n"));
  // Makes the mount check read the table written above instead of the machine's own.
  context_.host = shared_types::HostPaths(dir_);

  const auto refused = checkout_device(device_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "post-attach mountinfo re-check for " + dev + " failed; forcing sandbox teardown: device " + dev +
                " is still mounted on the host at [\"/a\", \"/b\"] after attach; the exclusive claim should have "
                "blocked this — refusing to proceed");
  EXPECT_TRUE(context_.teardown.is_cancelled());
  // The check runs after the attach, so the device has to be taken out again. Teardown is forced
  // even though that check-in succeeds, since host and guest had the device at the same time.
  EXPECT_EQ(backend_->take_attaches(), (Strings{"image_0 <- " + dev, "image_0 <- " + placeholder(0).string()}));
  EXPECT_TRUE(log_.contains("Drive checkin: slot=0 drive=image_0 detached"));
}

}  // namespace
}  // namespace kelvo::shim::vm::drives::testing
