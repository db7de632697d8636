#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::testing {

namespace asio = boost::asio;

// How long a test waits before it calls its work hung. Only a guard against
// a hang: a machine busy with other work may take many times longer than
// an idle one, so it is generous, never a measure of speed.
inline constexpr std::chrono::steady_clock::duration kHangLimit = std::chrono::minutes(3);

namespace detail {

template <class Future>
void wait_for(asio::io_context& io, Future& future, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one_until(deadline) == 0 && future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error(io.stopped() && std::chrono::steady_clock::now() < deadline
                                   ? "coroutine is stuck: no work left"
                                   : "coroutine did not finish in time");
    }
  }
}

// use_future needs a default-constructible result. Emplaced rather than
// returned straight from the co_await: at -O3 g++ 12 then takes the result's
// storage for the frame's own and refuses the build (-Wfree-nonheap-object).
template <class T>
Awaitable<std::optional<T>> optional_result(Awaitable<T> work) {
  std::optional<T> result;
  result.emplace(co_await std::move(work));
  co_return result;
}

}  // namespace detail

// Runs `work` on `io` until it finishes and returns its result (or rethrows).
// Fails when the coroutine is stuck or `limit` passes first.
template <class T>
T run(asio::io_context& io, Awaitable<T> work, std::chrono::steady_clock::duration limit = kHangLimit) {
  if constexpr (std::is_void_v<T>) {
    auto future = asio::co_spawn(io, std::move(work), asio::use_future);
    detail::wait_for(io, future, limit);
    future.get();
  } else {
    auto future = asio::co_spawn(io, detail::optional_result(std::move(work)), asio::use_future);
    detail::wait_for(io, future, limit);
    return std::move(*future.get());
  }
}

// Runs `work` on `executor`, whose threads are already running (a
// thread_pool), and waits for its result on the calling thread.
template <class T>
T run_on(const asio::any_io_executor& executor, Awaitable<T> work,
         std::chrono::steady_clock::duration limit = kHangLimit) {
  auto future = [&] {
    if constexpr (std::is_void_v<T>) {
      return asio::co_spawn(executor, std::move(work), asio::use_future);
    } else {
      return asio::co_spawn(executor, detail::optional_result(std::move(work)), asio::use_future);
    }
  }();
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return std::move(*future.get());
  }
}

// Runs `io` until it has no work left, such as calls still ending after their
// callers let go, so that destroying it next strands nothing. False when work
// is still left after `limit`.
inline bool settle(asio::io_context& io, std::chrono::steady_clock::duration limit = kHangLimit) {
  io.restart();
  io.run_for(limit);
  return io.stopped();
}

// Runs every handler that is ready now, without blocking.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace kelvo::platform::testing
