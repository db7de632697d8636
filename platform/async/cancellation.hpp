#pragma once

#include <functional>
#include <memory>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

class CancellationToken;

namespace detail {
struct CancellationState;
}

// Keeps a callback registered with a token; unregisters it when destroyed.
class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&&) noexcept = default;
  CancellationRegistration& operator=(CancellationRegistration&&) noexcept;
  ~CancellationRegistration();

  // Unregisters now: the callback does not run after this returns. When a
  // cancel on another thread is running it, this waits for it to end (so a
  // callback may use what its registration's owner holds); from inside the
  // callback itself, it returns at once.
  void reset();

 private:
  friend class CancellationToken;
  using State = detail::CancellationState;
  CancellationRegistration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A shared, sticky cancellation flag. Copies share one flag. Cancelling a
// token cancels its children (and theirs), never its parent. Once cancelled
// it stays cancelled: callbacks registered later run at once and waits
// started later complete at once.
class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  // A token cancelled with this one, or on its own.
  CancellationToken child() const;

  // Idempotent: runs the callbacks and wakes the waiters of this token and of
  // every child, once.
  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` when the token is cancelled (on the cancelling thread),
  // or now if it already is. The callback must not block. (A move-only
  // function holds a callback that captures a shared_ptr without allocating.)
  [[nodiscard]] CancellationRegistration on_cancel(std::move_only_function<void()> callback) const;

  // Completes when the token is cancelled.
  Awaitable<void> cancelled() const;
  // cancelled(), but true then and false when the wait is cancelled first,
  // which then throws nothing.
  Awaitable<bool> cancelled_quietly() const;

 private:
  using State = detail::CancellationState;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace kelvo::platform::async
