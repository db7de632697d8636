#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/watch.hpp"

namespace kelvo::platform::async {

// A spawned task, to wait for its end.
class TaskHandle {
 public:
  explicit TaskHandle(WatchReceiver<bool> finished) : finished_(std::move(finished)) {}

  bool finished() const { return finished_.borrow(); }

  // Completes when the task has ended, whichever way.
  Awaitable<void> join();

 private:
  WatchReceiver<bool> finished_;
};

// Runs `work` on a strand of its own on `executor` until it returns or
// `token` is cancelled: cancellation aborts the operation the task is waiting
// on and ends it at that suspension point (Asio's operation_aborted, which is
// not an error). An exception that escapes the task is logged with `name`,
// never lost. A task whose token is already cancelled does not start.
// `executor` may be a strand, such as the spawning task's own: the new task
// still gets a strand of its own, on the executor beneath.
TaskHandle spawn(const asio::any_io_executor& executor, const CancellationToken& token, std::string name,
                 Awaitable<void> work);

// The same on `strand` itself (made by strand_on), for tasks that must not
// run at the same time as others on it, such as a socket's reader and writer.
TaskHandle spawn_on_strand(const asio::any_io_executor& strand, const CancellationToken& token, std::string name,
                           Awaitable<void> work);

// The same for a task nobody joins and that is started often, such as a
// server's call: `name` is static text, and nothing is queued on the way, so
// a task that ends before its first wait ends inside this call and leaves no
// turn of the io_context behind.
void start_on_strand(const asio::any_io_executor& strand, const CancellationToken& token, std::string_view name,
                     Awaitable<void> work);

namespace detail {

// Keeps `fn` (and so a lambda's captures) alive for as long as its coroutine runs.
template <class Fn>
Awaitable<void> call_owned(Fn fn) {
  co_await fn();
}

}  // namespace detail

// The same for a function object that makes the coroutine, such as a
// capturing lambda, which is kept alive until the task ends.
template <class Fn>
  requires std::is_invocable_r_v<Awaitable<void>, Fn&>
TaskHandle spawn(const asio::any_io_executor& executor, const CancellationToken& token, std::string name, Fn fn) {
  return spawn(executor, token, std::move(name), detail::call_owned(std::move(fn)));
}

template <class Fn>
  requires std::is_invocable_r_v<Awaitable<void>, Fn&>
TaskHandle spawn_on_strand(const asio::any_io_executor& strand, const CancellationToken& token, std::string name,
                           Fn fn) {
  return spawn_on_strand(strand, token, std::move(name), detail::call_owned(std::move(fn)));
}

}  // namespace kelvo::platform::async
