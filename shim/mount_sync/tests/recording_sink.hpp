// An EntrySink for tests: records what it is given, in order, and can fail
// one apply or hold every apply until released.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/watch.hpp"
#include "shim/mount_sync/sync_entry.hpp"

namespace kelvo::shim::mount_sync::testing {

class RecordingSink final : public EntrySink {
 public:
  // The `n`-th apply from now on (1 = the next one) fails once with "guest refused <path>".
  void fail_nth(std::size_t n);
  // Applies wait until release().
  void block();
  void release();

  // Every entry applied successfully, in order.
  std::vector<SyncEntry> entries() const;
  // "dir <path>", "file <path> <content>", "link <path> -> <target>", "remove <path>", in order.
  std::vector<std::string> lines() const;
  // How many applies have started, failed ones included.
  std::size_t calls() const;
  // Forgets what was applied and counted, and a pending failure.
  void clear();

  // EntrySink
  platform::Awaitable<platform::Result<void>> apply(const SyncEntry& entry) override;

 private:
  mutable std::mutex mutex_;
  std::vector<SyncEntry> entries_;
  std::size_t calls_ = 0;
  std::size_t fail_at_ = 0;
  // True while applies are held.
  std::pair<platform::async::WatchSender<bool>, platform::async::WatchReceiver<bool>> blocked_ =
      platform::async::watch_channel(false);
};

std::string describe(const SyncEntry& entry);

}  // namespace kelvo::shim::mount_sync::testing
