#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/process/read.hpp"
#include "shim/vm/drives/tests/pool_fixture.hpp"

namespace kelvo::shim::vm::testing {
namespace {

using Strings = std::vector<std::string>;

// A loop device over a small file, detached afterwards.
class DeviceTest : public PoolTest {
 protected:
  void SetUp() override {
    const auto backing = dir_ / "disk.img";
    ASSERT_TRUE(platform::fs::write_file(backing, std::string(1 << 20, '\0')));
    const auto attached = losetup({"losetup", "--find", "--show", backing.string()});
    ASSERT_FALSE(attached.empty());
    device_ = attached.substr(0, attached.find('\n'));
  }
  void TearDown() override {
    pool_.reset();  // closes the claims
    if (!device_.empty()) losetup({"losetup", "--detach", device_.string()});
  }

  std::string losetup(std::vector<std::string> args) {
    auto out = run(platform::process::output(platform::process::Command(std::move(args))));
    if (!out || !out->status.success()) return {};
    return out->out;
  }

  std::expected<PoolDrive, VmError> checkout_device(const std::filesystem::path& device) {
    return run(vm::checkout_device(pool_, device));
  }
  std::expected<void, VmError> checkin_device(const PoolDrive& drive) { return run(vm::checkin_device(pool_, drive)); }

  // What a second exclusive opener (a mount, another claim) gets: 0 or an errno.
  int open_exclusive() const {
    platform::fs::UniqueFd fd(::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
    return fd ? 0 : errno;
  }

  std::filesystem::path device_;
};

TEST_F(DeviceTest, SharesOneClaimedSlotPerDeviceAndReleasesItWithTheLastHandle) {
  const auto first = checkout_device(device_);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->slot, 0u);
  EXPECT_EQ(first->drive_id, "image_0");
  EXPECT_EQ(open_exclusive(), EBUSY);

  // The same device, spelt with a doubled separator.
  const auto second = checkout_device("/dev//" + device_.filename().string());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->slot, 0u);
  EXPECT_EQ(second->serial, first->serial);

  ASSERT_TRUE(checkin_device(*first));
  EXPECT_EQ(open_exclusive(), EBUSY);
  ASSERT_TRUE(checkin_device(*second));
  EXPECT_EQ(open_exclusive(), 0);

  EXPECT_EQ(backend_->take_attaches(),
            (Strings{"image_0 <- " + device_.string(), "image_0 <- " + placeholder(0).string()}));
  const std::string dev = device_.string();
  EXPECT_EQ(
      pool_log(),
      (Strings{"Drive checkout: slot=0 drive=image_0 path=" + dev + " serial=" + device_.filename().string(),
               "Drive checkout: reusing slot=0 for device /dev//" + device_.filename().string() + " (refcount=2)",
               "Drive checkin: slot=0 still shared (refcount=1)", "Drive checkin: slot=0 drive=image_0 detached"}));

  const auto again = checkin_device(*second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "API request failed: checkin_device: slot 0 was not checked out via checkout_device");
  const auto reused = checkout("/images/a");
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->slot, 0u);
}

TEST_F(DeviceTest, AFailedResetQuarantinesTheSlotWithItsClaim) {
  const auto drive = checkout_device(device_);
  ASSERT_TRUE(drive);
  backend_->refused_attaches.insert(placeholder(0));
  const auto failed = checkin_device(*drive);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "API request failed: attach refused: " + placeholder(0).string());
  backend_->refused_attaches.clear();

  EXPECT_EQ(open_exclusive(), EBUSY);
  const auto again = checkin_device(*drive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "API request failed: checkin_device: slot 0 has no outstanding handle");
  const auto reclaimed = checkout_device(device_);
  ASSERT_FALSE(reclaimed);
  EXPECT_EQ(reclaimed.error().to_string(),
            "API request failed: device " + device_.string() +
                " is quarantined in slot 0 after an interrupted or failed attach/detach transition");
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 1u);
}

TEST_F(DeviceTest, AFailedAttachQuarantinesTheSlot) {
  backend_->refused_attaches.insert(device_);
  const auto failed = checkout_device(device_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "API request failed: attach refused: " + device_.string());
  const auto reclaimed = checkout_device(device_);
  ASSERT_FALSE(reclaimed);
  EXPECT_NE(reclaimed.error().to_string().find("is quarantined in slot 0"), std::string::npos);
  EXPECT_EQ(open_exclusive(), EBUSY);
}

TEST_F(DeviceTest, RefusesADeviceItCannotClaimExclusively) {
  const auto plain_file = dir_ / "not-a-device";
  ASSERT_TRUE(platform::fs::write_file(plain_file, ""));
  platform::fs::UniqueFd held(::open(device_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
  ASSERT_TRUE(held);
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {device_, "Device or resource busy (os error 16)"},
      {plain_file, "device " + plain_file.string() +
                       " is not a block device (st_mode & S_IFMT = 0o100000); O_EXCL grants no exclusivity on "
                       "non-block targets"},
      {dir_ / "missing", "No such file or directory (os error 2)"},
  };
  for (const auto& [device, error] : cases) {
    const auto refused = checkout_device(device);
    ASSERT_FALSE(refused) << device;
    EXPECT_EQ(refused.error().to_string(),
              "API request failed: cannot take exclusive claim on device " + device.string() +
                  " (release_csi_mount or release_csi_mounts_on_device left it usable by the host, or another "
                  "process holds an exclusive claim): " +
                  error);
  }
  EXPECT_TRUE(backend_->take_attaches().empty());
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 0u);
}

TEST_F(DeviceTest, RefusesAFifoWithoutWaitingForAWriter) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the claim wait for a writer after all, one comes at the end.
  struct Writer {
    std::filesystem::path fifo;
    ~Writer() { platform::fs::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }
  } const writer{fifo};
  const auto refused = checkout_device(fifo);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().ends_with(
      "holds an exclusive claim): device " + fifo.string() +
      " is not a block device (st_mode & S_IFMT = 0o10000); O_EXCL grants no exclusivity on non-block targets"))
      << refused.error().to_string();
  const auto image = checkout("/images/a");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->slot, 0u);
}

TEST_F(DeviceTest, ChecksInOnlyTheDeviceTheSlotHolds) {
  const auto drive = checkout_device(device_);
  ASSERT_TRUE(drive);
  PoolDrive other = *drive;
  other.host_path = "/dev/other";
  PoolDrive out_of_range = *drive;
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
  EXPECT_EQ(open_exclusive(), EBUSY);
  EXPECT_TRUE(checkin_device(*drive));
}

TEST_F(DeviceTest, RefusesADeviceWhoseSerialIsAlreadyLentAndReleasesIt) {
  backend_->serials["/images/a"] = "20490131";
  backend_->serials[device_] = "20490131";
  ASSERT_TRUE(checkout("/images/a"));
  const auto refused = checkout_device(device_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "API request failed: drive serial 20490131 of " + device_.string() +
                                             " is already lent in slot 0; the guest could not tell the drives apart");
  EXPECT_EQ(open_exclusive(), 0);
  backend_->serials.erase(device_);
  const auto lent = checkout_device(device_);
  ASSERT_TRUE(lent) << lent.error().to_string();
  EXPECT_EQ(lent->slot, 1u);
  EXPECT_TRUE(checkin_device(*lent));
}

TEST_F(DeviceTest, ACancelledCallerDoesNotAbandonTheCheckin) {
  const auto drive = checkout_device(device_);
  ASSERT_TRUE(drive);
  // Hold the VM backend lock so that the check-in stops halfway, in its reset.
  auto backend = vm_->try_lock();
  ASSERT_TRUE(backend);
  platform::async::CancellationToken caller;
  auto checkin = [this, &drive]() -> platform::Awaitable<void> { co_await vm::checkin_device(pool_, *drive); };
  auto task = platform::async::spawn(io_.get_executor(), caller, "caller", std::move(checkin));
  platform::testing::drain(io_);
  caller.cancel();
  platform::testing::drain(io_);
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(open_exclusive(), EBUSY);

  backend.reset();
  // The check-in holds the pool lock to its end, so this checkout runs after it.
  const auto next = checkout("/images/a");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);
  EXPECT_EQ(open_exclusive(), 0);
  EXPECT_TRUE(log_.contains("Drive checkin: slot=0 drive=image_0 detached"));
}

}  // namespace
}  // namespace kelvo::shim::vm::testing
