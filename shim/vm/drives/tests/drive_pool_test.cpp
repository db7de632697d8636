/*
 * Exercises the pool that lends a fixed set of drive slots to image files. A checkout claims the
 * lowest free slot, writes its placeholder file, attaches the image and then compares the drive's
 * serial with those already lent; a check-in attaches a fresh placeholder to free the slot. The
 * tests make these steps fail or stop one at a time and look at the recorded attaches and at the
 * slot number of the next checkout. A slot may be lent again only once its drive points at the
 * placeholder, so a failed reset costs the pool that slot.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/read_caps.hpp"
#include "shim/vm/drives/tests/pool_fixture.hpp"

namespace kelvo::shim::vm::drives::testing {
namespace {

using Strings = std::vector<std::string>;
// The pool's own tests go by its name.
using DrivePool = PoolTest;

TEST_F(DrivePool, LendsTheLowestFreeSlotAndPointsItBackAtAFreshPlaceholder) {
  const auto a = checkout("/images/a.erofs");
  const auto b = checkout("/images/b.erofs");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->slot, 0u);
  EXPECT_EQ(a->drive_id, "image_0");
  EXPECT_EQ(a->serial, "a.erofs");
  EXPECT_EQ(a->host_path, "/images/a.erofs");
  EXPECT_EQ(b->slot, 1u);

  // Spoils the placeholder while the slot is lent, to show that the check-in writes it anew: 4096
  // zero bytes and nothing of the old text.
  ASSERT_TRUE(platform::fs::write_file(placeholder(0), "stale"));
  ASSERT_TRUE(checkin(*a));
  const auto placeholder_bytes = platform::fs::read_file(placeholder(0), platform::testing::kFileMaxBytes);
  ASSERT_TRUE(placeholder_bytes);
  EXPECT_EQ(*placeholder_bytes, std::string(4096, '\0'));

  // Slots 0 and 1 were lent and 0 was returned, so the lowest free one is 0 again, not the unused
  // slot 2.
  const auto c = checkout("/images/c.erofs");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->slot, 0u);
  EXPECT_EQ(backend_->take_attaches(),
            (Strings{"image_0 <- /images/a.erofs", "image_1 <- /images/b.erofs",
                     "image_0 <- " + placeholder(0).string(), "image_0 <- /images/c.erofs"}));
  EXPECT_EQ(pool_log(), (Strings{"Drive checkout: slot=0 drive=image_0 path=/images/a.erofs serial=a.erofs",
                                 "Drive checkout: slot=1 drive=image_1 path=/images/b.erofs serial=b.erofs",
                                 "Drive checkin: slot=0 drive=image_0",
                                 "Drive checkout: slot=0 drive=image_0 path=/images/c.erofs serial=c.erofs"}));
}

TEST_F(DrivePool, RefusesWhenEverySlotIsLent) {
  for (std::size_t i = 0; i < kSlots; ++i) ASSERT_TRUE(checkout("/images/" + std::to_string(i)));
  // Empties the record, so that the check below sees only what the refused checkout did.
  backend_->take_attaches();
  const auto refused = checkout("/images/more");
  ASSERT_FALSE(refused);
  // The kind lets a caller tell a full pool from a failed API request.
  EXPECT_EQ(refused.error().kind(), VmError::Kind::ResourceExhausted);
  EXPECT_EQ(refused.error().to_string(), "no drives available");
  EXPECT_TRUE(backend_->take_attaches().empty());
}

// The placeholder is written before the attach, so a failure here leaves the drive untouched and
// the slot can be freed without a reset.
TEST_F(DrivePool, AnUnwritablePlaceholderLeavesTheSlotFree) {
  const auto elsewhere = dir_ / "elsewhere";
  // Each case plants something else at the placeholder's path: a directory cannot be opened for
  // writing, a symlink must not be followed, and a FIFO without a reader must fail at once instead
  // of blocking.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { std::filesystem::create_directory(placeholder(0)); }, "IO error: Is a directory (os error 21)"},
      {[&] { std::filesystem::create_symlink(elsewhere, placeholder(0)); },
       "IO error: Too many levels of symbolic links (os error 40)"},
      {[&] { ASSERT_EQ(::mkfifo(placeholder(0).c_str(), 0600), 0); },
       "IO error: No such device or address (os error 6)"},
  };
  for (const auto& [plant, error] : cases) {
    plant();
    // Should the write wait for a reader of the FIFO after all, one comes at the end.
    struct Reader {
      std::filesystem::path fifo;
      ~Reader() { platform::fs::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); }
    } const reader{placeholder(0)};
    const auto refused = checkout("/images/a");
    ASSERT_FALSE(refused) << error;
    EXPECT_EQ(refused.error().to_string(), error);
    EXPECT_TRUE(backend_->take_attaches().empty());
    // Following the dangling link would have created this file outside the placeholder's place.
    EXPECT_FALSE(std::filesystem::exists(elsewhere));
    // Clears the path for the next case, which plants at slot 0 again and so relies on the slot
    // having been freed.
    std::filesystem::remove(placeholder(0));
  }
  const auto lent = checkout("/images/a");
  ASSERT_TRUE(lent);
  EXPECT_EQ(lent->slot, 0u);
}

// What decides is the reset: if the placeholder can be attached the slot is free again, and if not
// the drive's state is unknown and the slot stays taken.
TEST_F(DrivePool, AFailedAttachGivesTheSlotBackUnlessItsResetFailsToo) {
  backend_->refused_attaches.insert("/images/bad");
  const auto refused = checkout("/images/bad");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "API request failed: attach refused: /images/bad");
  EXPECT_EQ(backend_->take_attaches(), (Strings{"image_0 <- /images/bad", "image_0 <- " + placeholder(0).string()}));
  // Repeated failures do not exhaust the pool.
  for (std::size_t i = 0; i < kSlots; ++i) ASSERT_FALSE(checkout("/images/bad"));
  // Four failures in a pool of three slots would have used it up if even one slot were lost each
  // time.
  const auto next = checkout("/images/good");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);

  // The drive of slot 1 refuses everything, its reset included: that slot stays taken.
  backend_->refused_drives.insert("image_1");
  // Slot 0 is lent, so this takes slot 1, where both the image and the placeholder are refused.
  ASSERT_FALSE(checkout("/images/other"));
  EXPECT_TRUE(log_.contains("Drive checkout: slot=1 stays taken, its reset failed: API request failed: attach refused: "
                            "image_1"));
  backend_->refused_drives.clear();
  // The backend accepts image_1 again, but the pool does not retry the reset, so the checkout
  // moves on to slot 2.
  const auto after = checkout("/images/other");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->slot, 2u);
}

// Cancellation lands between the claim and the attach. The slot must still be reset and freed,
// though the caller has gone.
TEST_F(DrivePool, ACheckoutCancelledAfterItsClaimGivesTheSlotBack) {
  // One blocking thread: once a later job has run there, the claim's placeholder write is done.
  platform::async::BlockingPool one_thread{1};
  const auto pool = std::make_shared<vm::drives::DrivePool>(kSlots, dir_, dir_ / "images", vm_, one_thread);
  // The checkout claims slot 0, then waits for the VM backend, held here, and is cancelled there.
  std::optional<platform::async::Guarded<std::unique_ptr<VmBackend>>::Access> backend = run(vm_->lock());
  platform::async::CancellationToken cancel;
  auto checkout_a = [pool]() -> platform::Awaitable<void> { co_await pool->checkout("/images/a"); };
  const auto task = platform::async::spawn(io_.get_executor(), cancel, "checkout", std::move(checkout_a));
  // Jobs on the single thread run in turn, so when this empty one returns the placeholder write is
  // done. The drain then takes the checkout on to the backend lock.
  run(one_thread.run([] {}));
  platform::testing::drain(io_);
  ASSERT_FALSE(task.finished());
  cancel.cancel();
  platform::testing::drain(io_);
  ASSERT_TRUE(task.finished());
  // The caller has finished, but the reset of slot 0 could not get the backend until now. The
  // empty job and the drain after this let it go on.
  backend.reset();
  run(one_thread.run([] {}));
  platform::testing::drain(io_);

  const auto next = run(pool->checkout("/images/b"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 0u);
  // The cancelled image never reached the backend; slot 0 saw just its reset and then the next
  // image.
  EXPECT_EQ(backend_->take_attaches(), (Strings{"image_0 <- " + placeholder(0).string(), "image_0 <- /images/b"}));
}

// The handle is spent even when its check-in fails, and slot 0 is not lent again although the
// backend has stopped refusing.
TEST_F(DrivePool, AFailedResetLeaksTheSlotAndTheHandleCannotBeReturnedTwice) {
  const auto a = checkout("/images/a");
  ASSERT_TRUE(a);
  backend_->refused_attaches.insert(placeholder(0));
  const auto failed = checkin(*a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "API request failed: attach refused: " + placeholder(0).string());
  backend_->refused_attaches.clear();

  const auto again = checkin(*a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "API request failed: checkin: slot 0 has no outstanding handle");
  const auto next = checkout("/images/b");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 1u);
}

// A slot number alone does not prove ownership, since slots are reused. The handle must also match
// what the slot holds now.
TEST_F(DrivePool, ChecksInOnlyWhatIsLent) {
  const auto a = checkout("/images/a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(checkin(*a));
  backend_->take_attaches();

  PoolDrive out_of_range = *a;
  out_of_range.slot = kSlots;
  PoolDrive stale = *a;
  stale.serial = "another";
  const auto b = checkout("/images/b");  // slot 0 again
  ASSERT_TRUE(b);
  // The first handle names slot 0, which now belongs to b, so accepting it would pull b's drive
  // away. The third differs from the first in its serial.
  const std::pair<PoolDrive, std::string> cases[] = {
      {*a, "checkin: slot 0 has no outstanding handle"},  // slot 0 now lent to b
      {out_of_range, "checkin: slot 3 was not checked out via checkout"},
      {stale, "checkin: slot 0 has no outstanding handle"},
  };
  for (const auto& [drive, text] : cases) {
    const auto refused = checkin(drive);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(), "API request failed: " + text);
  }
  ASSERT_TRUE(checkin(*b));
  // Slot 0 is free now, so the error says it was not checked out; while it was lent to b, a wrong
  // handle was told it had no outstanding handle.
  const auto twice = checkin(*b);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "API request failed: checkin: slot 0 was not checked out via checkout");
  // Only b's checkout and its one good check-in touched the backend; the refused handles caused no
  // attach.
  EXPECT_EQ(backend_->take_attaches(), (Strings{"image_0 <- /images/b", "image_0 <- " + placeholder(0).string()}));
}

// The guest finds drives by serial, so no two lent slots may share one.
TEST_F(DrivePool, RefusesASerialThatIsAlreadyLentAndReturnsTheSlot) {
  // Cut to 20 digits, two files' serials can be equal.
  backend_->serials["/images/a"] = "64768663091234567890";
  backend_->serials["/images/b"] = "64768663091234567890";
  ASSERT_TRUE(checkout("/images/a"));
  const auto refused = checkout("/images/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VmError::Kind::Api);
  EXPECT_EQ(refused.error().to_string(),
            "API request failed: drive serial 64768663091234567890 of /images/b is already lent in slot 0; the guest "
            "could not tell the drives apart");
  // The clash is found only after the attach, so the second image reaches slot 1 before the
  // placeholder replaces it. That reset is what lets the next checkout have slot 1.
  EXPECT_EQ(backend_->take_attaches(),
            (Strings{"image_0 <- /images/a", "image_1 <- /images/b", "image_1 <- " + placeholder(1).string()}));
  const auto next = checkout("/images/c");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 1u);
}

}  // namespace
}  // namespace kelvo::shim::vm::drives::testing
