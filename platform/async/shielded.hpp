#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"

namespace kelvo::platform::async {

// Runs the awaitable that `fn()` makes as a task of its own on `executor`,
// under a token nobody else holds, and waits for its result: a caller that
// is cancelled stops waiting, the work still runs to its end. Nullopt when
// the work ended by an exception (which spawn logs with `name`).
template <class Fn, class T = typename std::invoke_result_t<Fn&>::value_type>
Awaitable<std::optional<T>> run_shielded(asio::any_io_executor executor, std::string name, Fn fn) {
  auto [sender, receiver] = oneshot<T>();
  auto work = [fn = std::move(fn), sender = std::move(sender)]() mutable -> Awaitable<void> {
    std::move(sender).send(co_await fn());
  };
  spawn(executor, CancellationToken(), std::move(name), std::move(work));
  co_return co_await receiver.receive();
}

}  // namespace kelvo::platform::async
