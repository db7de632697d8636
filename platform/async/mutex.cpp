#include "platform/async/mutex.hpp"

#include "platform/async/detail/wait_queue.hpp"

namespace kelvo::platform::async {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::exchange(other.state_, nullptr);
    release_ = other.release_;
  }
  return *this;
}

void LockGuard::unlock() {
  if (!state_) return;
  const std::shared_ptr<void> state = std::move(state_);
  release_(state.get());
}

namespace detail {

struct MutexState {
  std::mutex mutex;
  bool locked = false;
  WaitQueue<> waiters;

  void unlock() {
    WaitQueue<>::Woken woken;
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
    } else {
      waiters.take_front(woken);  // the lock passes to the first waiter
    }
  }
};

struct RwLockState {
  enum class Kind { Read, Write };

  std::mutex mutex;
  int readers = 0;
  bool writer = false;
  WaitQueue<Kind> waiters;

  // Hands the lock to the waiters at the front that can have it now.
  void grant(WaitQueue<Kind>::Woken& woken) {
    if (!waiters.empty() && waiters.front_tag() == Kind::Write) {
      if (readers == 0 && !writer) {
        writer = true;
        waiters.take_front(woken);
      }
      return;
    }
    while (!writer && !waiters.empty() && waiters.front_tag() == Kind::Read) {
      ++readers;
      waiters.take_front(woken);
    }
  }

  void unlock_read() {
    WaitQueue<Kind>::Woken woken;
    std::lock_guard lock(mutex);
    --readers;
    grant(woken);
  }

  void unlock_write() {
    WaitQueue<Kind>::Woken woken;
    std::lock_guard lock(mutex);
    writer = false;
    grant(woken);
  }
};

}  // namespace detail

namespace {

void release_mutex(void* held) { static_cast<detail::MutexState*>(held)->unlock(); }
void release_read(void* held) { static_cast<detail::RwLockState*>(held)->unlock_read(); }
void release_write(void* held) { static_cast<detail::RwLockState*>(held)->unlock_write(); }

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

std::optional<LockGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return LockGuard(state_, release_mutex);
}

Awaitable<LockGuard> AsyncMutex::lock() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
  } else {
    co_await state->waiters.wait(std::move(lock), state);
  }
  co_return LockGuard(std::move(state), release_mutex);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

Awaitable<LockGuard> AsyncRwLock::read() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->writer && state->waiters.empty()) {
    ++state->readers;
  } else {
    co_await state->waiters.wait(std::move(lock), state, detail::RwLockState::Kind::Read);
  }
  co_return LockGuard(std::move(state), release_read);
}

Awaitable<LockGuard> AsyncRwLock::write() {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (!state->writer && state->readers == 0 && state->waiters.empty()) {
    state->writer = true;
  } else {
    co_await state->waiters.wait(std::move(lock), state, detail::RwLockState::Kind::Write);
  }
  co_return LockGuard(std::move(state), release_write);
}

}  // namespace kelvo::platform::async
