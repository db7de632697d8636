#pragma once

#include <memory>
#include <optional>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

namespace detail {
struct MutexState;
struct RwLockState;
}  // namespace detail

// Releases a lock when destroyed, unless released earlier.
class LockGuard {
 public:
  using Release = std::shared_ptr<void>;  // its deleter releases the lock

  LockGuard(LockGuard&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  LockGuard& operator=(LockGuard&& other) noexcept;
  ~LockGuard() { unlock(); }

  void unlock();

 private:
  friend class AsyncMutex;
  friend class AsyncRwLock;
  explicit LockGuard(Release release) : release_(std::move(release)) {}

  Release release_;
};

// A mutex for holding across co_await. Waiters acquire it in arrival order:
// unlocking hands the lock straight to the first waiter. A waiter that is
// cancelled leaves the queue without the lock.
class AsyncMutex {
 public:
  AsyncMutex();

  Awaitable<LockGuard> lock();
  std::optional<LockGuard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> state_;
};

// A read-write lock served in arrival order: a writer waits for the readers
// before it, and readers that arrive after a waiting writer wait for it, so
// neither side starves. Consecutive waiting readers enter together.
class AsyncRwLock {
 public:
  AsyncRwLock();

  Awaitable<LockGuard> read();
  Awaitable<LockGuard> write();

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

}  // namespace kelvo::platform::async
