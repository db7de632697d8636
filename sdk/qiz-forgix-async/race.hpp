#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/recycled.hpp"
#include "sdk/qiz-forgix-async/deadline_queue.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"

namespace qiz::forgix::async {

// What a raced body gives: its value, std::monostate for a body of none.
template <class T>
using Finished = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What a race runs its body against: a deadline of the real clock, kept as
// one plain timer, or any other sleep, run as a task beside the body.
using RaceSleep = std::variant<std::chrono::steady_clock::time_point, Sleep>;

// The sleep to race against: a RuntimeSleep of the real clock as its
// deadline, of another clock in its quiet form (cancelling it once the body
// has won costs no exception); any other sleep as it is.
RaceSleep sleep_for_race(const AsyncSleep& sleep, Duration duration);

namespace detail {

namespace asio = boost::asio;

// One race's state, shared by its deadline, its body's completion and its
// awaiter's cancellation; all of them run on the awaiter's executor.
class Race final : public std::enable_shared_from_this<Race>, public DeadlineQueue::Entry {
 public:
  explicit Race(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~Race() override;

  const asio::any_io_executor& executor() const { return executor_; }
  asio::cancellation_slot body_slot() { return body_cancel_.slot(); }

  // Starts the sleep; once, before the body starts, so that the sleep is
  // waiting before anything the body starts.
  void start(RaceSleep sleep);

  // Passes a cancellation from outside on to the body.
  void cancel(asio::cancellation_type type) { body_cancel_.emit(type); }

  // The body has ended: stops the sleep. True when the sleep had run out
  // and cancelled the body.
  bool finish();

 private:
  // DeadlineQueue::Entry
  void deadline_passed() override;

  void elapsed();

  asio::any_io_executor executor_;
  asio::cancellation_signal body_cancel_;
  // Where a real-clock deadline is queued.
  std::shared_ptr<DeadlineQueue> deadlines_;
  asio::cancellation_signal sleep_cancel_;
  bool sleep_running_ = false;
  bool body_done_ = false;
  bool timed_out_ = false;
};

// co_spawn makes a default value of a body's result when the body throws:
// a result without one travels in an optional.
template <class T>
inline constexpr bool kSpawnable = std::is_void_v<T> || std::is_default_constructible_v<T>;

template <class T>
kelvo::platform::Awaitable<std::optional<T>> spawnable(kelvo::platform::Awaitable<T> body) {
  co_return co_await std::move(body);
}

}  // namespace detail

// `body` raced against `sleep` (see sleep_for_race): the body's result, or
// none when the sleep ran out first, the body then cancelled and awaited to
// its end. A body finishing in the same clock step as the sleep wins. The
// body's own exception, and a cancellation of the awaiter passed on to the
// body, come out as the body ends. The awaiter runs on a strand: the timer
// and the body's end meet in the race's state on its executor.
template <class T>
kelvo::platform::Awaitable<std::optional<Finished<T>>> race_sleep(kelvo::platform::Awaitable<T> body, RaceSleep sleep) {
  namespace asio = boost::asio;
  using Result = std::optional<Finished<T>>;
  auto initiation = [](auto handler, kelvo::platform::Awaitable<T> body, RaceSleep sleep) {
    // Every raced call makes one: from the thread's recycled blocks, not the heap.
    auto race = kelvo::platform::async::make_recycled<detail::Race>(asio::get_associated_executor(handler));
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
      slot.assign([race](asio::cancellation_type type) { race->cancel(type); });
    }
    race->start(std::move(sleep));
    auto ended = [race, handler = std::move(handler)](std::exception_ptr error, auto&&... value) mutable {
      if (race->finish()) return std::move(handler)(nullptr, Result());
      if (error) return std::move(handler)(error, Result());
      if constexpr (std::is_void_v<T>) {
        std::move(handler)(nullptr, Result(std::monostate{}));
      } else if constexpr (detail::kSpawnable<T>) {
        std::move(handler)(nullptr, Result(std::forward<decltype(value)>(value)...));
      } else {
        std::move(handler)(nullptr, std::forward<decltype(value)>(value)...);
      }
    };
    const asio::cancellation_slot body_slot = race->body_slot();
    if constexpr (detail::kSpawnable<T>) {
      asio::co_spawn(race->executor(), std::move(body), asio::bind_cancellation_slot(body_slot, std::move(ended)));
    } else {
      asio::co_spawn(race->executor(), detail::spawnable(std::move(body)),
                     asio::bind_cancellation_slot(body_slot, std::move(ended)));
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
      std::move(initiation), asio::use_awaitable, std::move(body), std::move(sleep));
}

}  // namespace qiz::forgix::async
