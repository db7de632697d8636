#pragma once

#include <optional>
#include <utility>

#include "platform/async/mutex.hpp"

namespace kelvo::platform::async {

// A value reachable only while its async mutex is held.
template <class T>
class Guarded {
 public:
  // Access to the value for as long as this lives.
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(LockGuard guard, T& value) : guard_(std::move(guard)), value_(&value) {}

    LockGuard guard_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Awaitable<Access> lock() {
    auto guard = co_await mutex_.lock();
    co_return Access(std::move(guard), value_);
  }

  std::optional<Access> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace kelvo::platform::async
