#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/detail/wait_queue.hpp"
#include "platform/async/recycled.hpp"

namespace kelvo::platform::async {

namespace detail {

template <class T>
struct WatchState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitQueue<> waiters;
};

}  // namespace detail

// The writing end of a watch: a single value that receivers observe. Closes
// the watch when destroyed.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver waiting for a change.
  void send(T value) {
    detail::WaitQueue<>::Woken woken;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.take_all(woken);
  }

 private:
  void close() {
    if (!state_) return;
    detail::WaitQueue<>::Woken woken;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.take_all(woken);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// The reading end of a watch. Each copy remembers the last version it has seen.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits for a value newer than the last one seen and marks it seen: true
  // when there is one, false once the sender is gone and nothing newer came.
  Awaitable<bool> changed() { return wait_changed(state_, seen_); }

 private:
  static Awaitable<bool> wait_changed(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t& seen) {
    for (;;) {
      std::unique_lock lock(state->mutex);
      if (state->version != seen) {
        seen = state->version;
        co_return true;
      }
      if (state->closed) co_return false;
      co_await state->waiters.wait(std::move(lock), state);
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto state = make_recycled<detail::WatchState<T>>();
  state->value = std::move(initial);
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace kelvo::platform::async
