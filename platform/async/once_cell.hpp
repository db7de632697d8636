#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/mutex.hpp"

namespace kelvo::platform::async {

// A value made once, by the first caller, while later callers wait for it and
// then all share it. An initialiser that throws or is cancelled leaves the
// cell empty, and the next waiter makes the value instead. Meant for values
// that are cheap to copy (a shared_ptr to the real thing).
template <class T>
class AsyncOnceCell {
 public:
  // The value, or nothing while it is not made yet.
  std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return *value_;
  }

  // The value in place, or null while it is not made yet: once made it
  // never changes, so the pointer stays good while the cell lives.
  const T* peek() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, made by `init()` (an Awaitable<T>) when this caller is the
  // first. Pass a named callable: its captures must outlive the wait.
  template <class Init>
  Awaitable<T> get_or_init(Init init) {
    if (ready_.load(std::memory_order_acquire)) co_return *value_;
    auto guard = co_await mutex_.lock();
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(co_await init());
      ready_.store(true, std::memory_order_release);
    }
    co_return *value_;
  }

 private:
  AsyncMutex mutex_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace kelvo::platform::async
