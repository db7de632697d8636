#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/own_runtime.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

// Runs one operation inside a network namespace on a thread of its own, so
// that no thread of the shim's runtime ever leaves the host's namespace.
namespace kelvo::shim::network {

// The namespace to run in: a namespace file's path, or a descriptor on one
// that the runner's thread takes over.
using NetnsTarget = std::variant<std::string, platform::fs::UniqueFd>;

// How the runner's own failures look in an operation's error type.
template <class E>
struct RunnerErrors;

template <>
struct RunnerErrors<platform::Error> {
  static platform::Error os(int err) { return platform::Error::os(err); }
  static platform::Error setns(int err) { return platform::Error::os_named(err); }
  static platform::Error panicked() { return platform::Error("netns thread panicked"); }
};

// The action for a result whose caller stopped waiting: none, the result is dropped.
struct DropUndelivered {
  template <class R>
  platform::Awaitable<void> operator()(R) const {
    co_return;
  }
};

namespace detail {

inline constexpr const char* kThreadName = "netns-runtime";

// Names the calling thread, opens a path target (read-only, close-on-exec)
// and joins the target's network namespace. On failure: the errno, and
// whether it was setns that failed.
struct EnterFailure {
  int err;
  bool at_setns;
};
std::expected<platform::fs::UniqueFd, EnterFailure> enter_netns(NetnsTarget target);

template <class R, class Operation>
platform::Awaitable<std::optional<R>> optional_result(Operation& operation) {
  co_return co_await operation();
}

template <class E, class Undelivered, class R>
platform::Awaitable<std::optional<std::expected<void, E>>> hand_over(Undelivered& undelivered, R value) {
  co_await undelivered(std::move(value));
  co_return std::expected<void, E>{};
}

}  // namespace detail

// Runs `operation()` (an awaitable of std::expected<T, E>) to completion on a
// new thread "netns-runtime" that has joined the network namespace `target`,
// on that thread's own single-threaded io_context, and resolves to its
// result. The runner's own failures: the open's OS error (the operation never
// starts), the setns error by name, "netns thread panicked" when the thread
// ends by an exception. When the caller stops waiting, the operation still
// runs to its end; its result is then handed to `undelivered`, which runs in
// the namespace on the same runtime.
template <class Operation, class Undelivered = DropUndelivered>
auto run_in_netns(NetnsTarget target, Operation operation, Undelivered undelivered = {})
    -> platform::Awaitable<typename std::invoke_result_t<Operation&>::value_type> {
  using R = typename std::invoke_result_t<Operation&>::value_type;
  using E = typename R::error_type;
  using Errors = RunnerErrors<E>;
  auto [sender, receiver] = platform::async::oneshot<R>();
  try {
    std::thread([target = std::move(target), operation = std::move(operation), undelivered = std::move(undelivered),
                 sender = std::move(sender)]() mutable {
      try {
        auto entered = detail::enter_netns(std::move(target));
        R result = !entered ? R(std::unexpect, entered.error().at_setns ? Errors::setns(entered.error().err)
                                                                        : Errors::os(entered.error().err))
                            : platform::async::run_on_own_runtime<R>([&] { return detail::optional_result<R>(operation); });
        auto returned = std::move(sender).send_and_confirm(std::move(result));
        if (returned && entered) {
          platform::async::run_on_own_runtime<std::expected<void, E>>(
              [&] { return detail::hand_over<E>(undelivered, std::move(*returned)); });
        }
      } catch (...) {
        // Ends the thread; the unsent sender tells the caller.
      }
    }).detach();
  } catch (const std::system_error& e) {
    co_return R(std::unexpect, Errors::os(e.code().value()));
  }
  auto value = co_await receiver.receive();
  if (!value) co_return R(std::unexpect, Errors::panicked());
  co_return std::move(*value);
}

}  // namespace kelvo::shim::network
