#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/once_cell.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime/system_time_math.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"
#include "sdk/qiz-forgix-types/system_time.hpp"

namespace qiz::forgix::runtime {

// One value with an expiry, loaded by one task at a time while others wait
// for it. A value counts as expired from (expiry - buffer_time) on. Copies
// share the value.
template <class T, class E>
class ExpiringCache {
 public:
  using Loaded = std::pair<T, types::SystemTime>;

  explicit ExpiringCache(types::Duration buffer_time) : state_(std::make_shared<State>()), buffer_time_(buffer_time) {}

  // The value when one is held and has not expired at `now`, without
  // waiting: the cheap path for a hit. Nothing otherwise, with nothing
  // removed or logged; cached_value then does both.
  std::optional<T> fresh_value(types::SystemTime now) const {
    std::shared_lock read(state_->cell_mutex);
    const Loaded* held = state_->cell->peek();
    if (!held || !fresh(held->second, now)) return std::nullopt;
    return held->first;
  }

  // The value when it has not expired at `now`; an expired one is removed,
  // which is written in `span`.
  kelvo::platform::Awaitable<std::optional<T>> cached_value(types::SystemTime now,
                                                            kelvo::platform::log::Span span = {}) const {
    auto read = co_await state_->lock.read();
    std::optional<Loaded> held = current_cell()->get();
    if (!held) co_return std::nullopt;
    if (fresh(held->second, now)) co_return std::move(held->first);
    kelvo::platform::log::log_in(
        span, kelvo::platform::log::Level::Debug, kTarget,
        {{"expiry", debug_text(held->second)}, {"delta", expiry_delta_text(held->second, now)}},
        "An item existed but it expired.");
    read.unlock();
    auto write = co_await state_->lock.write();
    // Another task may have stored a fresh value while we waited.
    held = current_cell()->get();
    if (held && !fresh(held->second, now)) {
      auto emptied = std::make_shared<Cell>();
      std::unique_lock swap(state_->cell_mutex);
      state_->cell.swap(emptied);
    }
    co_return std::nullopt;
  }

  // The held value, or the one `loader` (an awaitable of
  // std::expected<Loaded, E>) loads when this caller is first. A failed load
  // reaches only its own caller; the next waiter then runs its loader.
  template <class Loader>
  kelvo::platform::Awaitable<std::expected<T, E>> load_once(Loader loader) const {
    auto read = co_await state_->lock.read();
    std::shared_ptr<Cell> cell = current_cell();
    auto init = [&loader]() -> kelvo::platform::Awaitable<Loaded> {
      std::expected<Loaded, E> loaded = co_await loader();
      if (!loaded) throw LoadFailed{std::move(loaded.error())};
      co_return std::move(*loaded);
    };
    try {
      Loaded loaded = co_await cell->get_or_init(init);
      co_return std::move(loaded.first);
    } catch (LoadFailed& failed) {
      co_return std::unexpected(std::move(failed.error));
    }
  }

  // Empties the cache when it still holds `value` (compared with ==), so a
  // value found to be bad is dropped without dropping a newer one another
  // task loaded since. Does not wait.
  void remove_if_equal(const T& value) const {
    std::unique_lock swap(state_->cell_mutex);
    const Loaded* held = state_->cell->peek();
    if (held && held->first == value) state_->cell = std::make_shared<Cell>();
  }

  types::Duration buffer_time() const { return buffer_time_; }

  friend std::string debug_text(const ExpiringCache& cache) {
    return "ExpiringCache { buffer_time: " + types::duration_text(cache.buffer_time_) +
           ", value: RwLock { .. }, _phantom: PhantomData }";
  }

 private:
  static constexpr std::string_view kTarget = "qiz_forgix_runtime::expiring_cache";
  using Cell = kelvo::platform::async::AsyncOnceCell<Loaded>;

  // Emptying the cell means swapping in a new one. Expiry swaps under the
  // write lock; remove_if_equal and fresh_value cannot wait for that lock,
  // so every read and swap of the pointer is also guarded by cell_mutex,
  // held only for that moment. A load already running keeps the cell it
  // started on.
  struct State {
    kelvo::platform::async::AsyncRwLock lock;
    std::shared_mutex cell_mutex;
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();
  };

  struct LoadFailed {
    E error;
  };

  std::shared_ptr<Cell> current_cell() const {
    std::shared_lock read(state_->cell_mutex);
    return state_->cell;
  }

  bool fresh(types::SystemTime expiry, types::SystemTime now) const { return now < earlier_by(expiry, buffer_time_); }

  std::shared_ptr<State> state_;
  types::Duration buffer_time_;
};

}  // namespace qiz::forgix::runtime
