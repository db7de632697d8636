#pragma once

#include <condition_variable>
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
  bool taken = false;
  bool receiver_gone = false;
  std::condition_variable settled;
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

  // Sends `value` and blocks this thread until the receiver has taken it or
  // has gone away; returns it in the latter case, so that a value whose
  // receiver stopped waiting can still be dealt with. Only for a thread of
  // its own whose receiver is awaiting (or about to await) it.
  std::optional<T> send_and_confirm(T value) && {
    auto state = state_;
    finish(std::move(value));
    std::unique_lock lock(state->mutex);
    state->settled.wait(lock, [&] { return state->taken || state->receiver_gone; });
    if (state->taken) return std::nullopt;
    return std::exchange(state->value, std::nullopt);
  }

 private:
  void finish(std::optional<T> value) {
    if (!state_) return;
    // Held until the waiters are woken: with the receiver gone it is the last reference.
    const auto state = std::move(state_);
    detail::WaitQueue<>::Woken woken;
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->sender_gone = true;
    state->waiters.take_all(woken);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) = delete;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->settled.notify_all();
  }

  // The value, or nullopt when the sender went away without sending.
  Awaitable<std::optional<T>> receive() { return wait_value(state_); }

 private:
  static Awaitable<std::optional<T>> wait_value(std::shared_ptr<detail::OneshotState<T>> state) {
    std::unique_lock lock(state->mutex);
    if (!state->sender_gone) {
      co_await state->waiters.wait(std::move(lock), state);
      lock = std::unique_lock(state->mutex);
    }
    state->taken = state->value.has_value();
    state->settled.notify_all();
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
