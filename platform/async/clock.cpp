/*
 * Supplies the time that coroutines read and sleep on, either from the system clocks and Asio
 * timers or from a value moved by hand. In the manual case a sleep queues itself in a
 * mutex-guarded state, and advance() moves the time and takes out the sleepers that are due. The
 * quiet sleeps report cancellation as false instead of throwing.
 */
#include "platform/async/clock.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kelvo::platform::async {

Awaitable<bool> Clock::sleep_until_quietly(TimePoint deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& error) {
    // Only a cancelled wait becomes false; other errors still reach the caller.
    if (error.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point RealClock::system_now() const { return std::chrono::system_clock::now(); }

Awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<bool> RealClock::sleep_until_quietly(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // as_tuple hands the error over as a value, so a cancelled sleep costs no exception.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start, std::chrono::system_clock::time_point system_start)
    : state_(std::make_shared<State>()) {
  state_->now = start;
  // System time is later derived as now plus this offset, so both clocks advance together.
  state_->system_offset = system_start.time_since_epoch() - start.time_since_epoch();
}

void ManualClock::advance(Duration duration) {
  decltype(state_->sleepers)::Woken woken;
  std::lock_guard lock(state_->mutex);
  const TimePoint target = state_->now + duration;
  // Step through the deadlines in order so that sleepers wake in deadline order.
  for (;;) {
    // From 10, advancing by 5 with deadlines 12, 14 and 20 steps to 12, then 14, and ends at 15;
    // 20 stays queued. Sleepers are woken after the unlock, so they don't see 12 or 14.
    std::optional<TimePoint> next;
    state_->sleepers.for_each_tag([&](TimePoint deadline) {
      if (deadline <= target && (!next || deadline < *next)) next = deadline;
    });
    if (!next) break;
    state_->now = std::max(state_->now, *next);
    state_->sleepers.take_if(woken, [&](TimePoint deadline) { return deadline <= *next; });
  }
  state_->now = target;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  state_->sleepers.for_each_tag([&](TimePoint) { ++count; });
  return count;
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now.time_since_epoch()) +
      state_->system_offset);
}

Awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  // The coroutine's own reference keeps the mutex and queue alive if the clock is destroyed during
  // the sleep.
  auto state = state_;
  std::unique_lock lock(state->mutex);
  if (deadline <= state->now) co_return;
  co_await state->sleepers.wait(std::move(lock), state, deadline);
}

Awaitable<bool> ManualClock::sleep_until_quietly(TimePoint deadline) {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  // Checked under the lock that woken() takes over, so no advance can slip in before the sleeper
  // is queued.
  if (deadline <= state->now) co_return true;
  co_return co_await state->sleepers.woken(std::move(lock), state, deadline);
}

}  // namespace kelvo::platform::async
