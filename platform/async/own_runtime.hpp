#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// Runs the awaitable that `start()` makes (an Awaitable<std::optional<R>>)
// on a new single-threaded io_context on the calling thread until it
// completes, then destroys the io_context with every task the awaitable
// spawned and did not finish. Rethrows its exception. For threads outside
// the shim's runtime that must wait for asynchronous work.
template <class R, class Start>
R run_on_own_runtime(Start start) {
  std::optional<R> result;
  std::exception_ptr fault;
  {
    boost::asio::io_context io(1);
    boost::asio::co_spawn(io, start(), [&](std::exception_ptr e, std::optional<R> value) {
      fault = e;
      result = std::move(value);
      io.stop();
    });
    io.run();
  }
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

namespace detail {

template <class T>
Awaitable<std::optional<T>> as_optional(Awaitable<T> work) {
  co_return co_await std::move(work);
}

}  // namespace detail

// `work` run to its end on a runtime of the calling thread's own.
template <class T>
T block_on_own_runtime(Awaitable<T> work) {
  return run_on_own_runtime<T>([&] { return detail::as_optional(std::move(work)); });
}

}  // namespace kelvo::platform::async
