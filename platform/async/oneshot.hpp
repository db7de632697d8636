#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/detail/wait_queue.hpp"

namespace kelvo::platform::async {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  WaitQueue<> waiters;
};

}  // namespace detail

// Delivers one value. Dropping the sender unsent tells the receiver so.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  void send(T value) && { finish(std::move(value)); }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    state_->sender_gone = true;
    state_->waiters.wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  // The value, or nullopt when the sender went away without sending.
  Awaitable<std::optional<T>> receive() { return wait_value(state_); }

 private:
  static Awaitable<std::optional<T>> wait_value(std::shared_ptr<detail::OneshotState<T>> state) {
    std::unique_lock lock(state->mutex);
    if (!state->sender_gone) {
      co_await state->waiters.wait(std::move(lock), state);
      lock = std::unique_lock(state->mutex);
    }
    co_return std::exchange(state->value, std::nullopt);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace kelvo::platform::async
