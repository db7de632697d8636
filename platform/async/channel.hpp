#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/detail/wait_queue.hpp"

namespace kelvo::platform::async {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
  WaitQueue<> blocked_senders;
  WaitQueue<> blocked_receiver;
};

}  // namespace detail

enum class TrySendResult { Sent, Full, Closed };

// A sending end of a bounded channel with many senders and one receiver.
// Copies are further senders; the channel closes when the last one is gone.
template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  // Waits for room, then queues `value`; false (and `value` dropped) when the receiver is gone.
  Awaitable<bool> send(T value) { return wait_send(state_, std::move(value)); }

  // Takes `value` only when it is sent, so a caller can still send it another way.
  TrySendResult try_send(T&& value) {
    Woken woken;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return TrySendResult::Closed;
    if (state_->items.size() >= state_->capacity) return TrySendResult::Full;
    push(*state_, std::move(value), woken);
    return TrySendResult::Sent;
  }

 private:
  using Woken = detail::WaitQueue<>::Woken;

  static void push(detail::ChannelState<T>& state, T value, Woken& woken) {
    state.items.push_back(std::move(value));
    state.blocked_receiver.take_all(woken);
  }

  static Awaitable<bool> wait_send(std::shared_ptr<detail::ChannelState<T>> state, T value) {
    for (;;) {
      Woken woken;
      std::unique_lock lock(state->mutex);
      if (state->receiver_gone) co_return false;
      if (state->items.size() < state->capacity) {
        push(*state, std::move(value), woken);
        co_return true;
      }
      co_await state->blocked_senders.wait(std::move(lock), state);
    }
  }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void detach() {
    if (!state_) return;
    Woken woken;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->blocked_receiver.take_all(woken);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Destroying or closing it makes sends fail.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value in send order; nullopt once the channel is drained and
  // every sender is gone or the receiver was closed.
  Awaitable<std::optional<T>> receive() { return wait_receive(state_); }

  // The next value if one is queued now; none otherwise, without waiting.
  std::optional<T> try_receive() {
    Woken woken;
    std::lock_guard lock(state_->mutex);
    return take_queued(*state_, woken);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;
    Woken woken;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->blocked_senders.take_all(woken);
    state_->blocked_receiver.take_all(woken);
  }

 private:
  using Woken = detail::WaitQueue<>::Woken;

  // Needs the lock held; `woken` must outlive it.
  static std::optional<T> take_queued(detail::ChannelState<T>& state, Woken& woken) {
    if (state.items.empty()) return std::nullopt;
    T value = std::move(state.items.front());
    state.items.pop_front();
    if (!state.blocked_senders.empty()) state.blocked_senders.take_front(woken);
    return value;
  }

  static Awaitable<std::optional<T>> wait_receive(std::shared_ptr<detail::ChannelState<T>> state) {
    for (;;) {
      Woken woken;
      std::unique_lock lock(state->mutex);
      if (auto value = take_queued(*state, woken)) co_return value;
      if (state->senders == 0 || state->receiver_gone) co_return std::nullopt;
      co_await state->blocked_receiver.wait(std::move(lock), state);
    }
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (>= 1) values.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kelvo::platform::async
