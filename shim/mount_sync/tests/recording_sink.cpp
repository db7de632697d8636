/*
 * Records entries behind a mutex and counts each apply as it starts. An apply first takes its
 * number and settles whether it will fail, then waits while the gate is shut, and last is refused
 * or recorded; calls() can therefore run ahead of entries().
 */
#include "shim/mount_sync/tests/recording_sink.hpp"

#include <fmt/format.h>

namespace kelvo::shim::mount_sync::testing {

namespace {

struct Describe {
  std::string operator()(const SyncEntry::Dir& e) const { return fmt::format("dir {} {:o}", e.path, e.attributes.mode); }
  std::string operator()(const SyncEntry::File& e) const { return fmt::format("file {} {}", e.path, e.content); }
  std::string operator()(const SyncEntry::Symlink& e) const { return fmt::format("link {} -> {}", e.path, e.target); }
  std::string operator()(const SyncEntry::Remove& e) const { return "remove " + e.path; }
};

}  // namespace

std::string describe(const SyncEntry& entry) { return std::visit(Describe{}, entry.value); }

void RecordingSink::fail_nth(std::size_t n) {
  std::lock_guard lock(mutex_);
  // An absolute call number: after 3 calls, fail_nth(2) stores 5. The count then moves past it, so
  // the failure does not repeat.
  fail_at_ = calls_ + n;
}

void RecordingSink::block() { blocked_.first.send(true); }
void RecordingSink::release() { blocked_.first.send(false); }

std::vector<SyncEntry> RecordingSink::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> RecordingSink::lines() const {
  std::vector<std::string> described;
  // entries() takes the lock and returns a copy; locking here too would lock the same mutex twice.
  for (const auto& entry : entries()) described.push_back(describe(entry));
  return described;
}

std::size_t RecordingSink::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  calls_ = 0;
  fail_at_ = 0;
}

platform::Awaitable<platform::Result<void>> RecordingSink::apply(const SyncEntry& entry) {
  bool fail = false;
  {
    // Released before the wait below, so a test can read calls() while an apply is held.
    std::lock_guard lock(mutex_);
    fail = ++calls_ == fail_at_;
  }
  auto gate = blocked_.second;
  while (gate.borrow_and_update()) co_await gate.changed();
  if (fail) co_return std::unexpected(platform::Error("guest refused " + entry.path()));
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
  co_return platform::Result<void>{};
}

}  // namespace kelvo::shim::mount_sync::testing
