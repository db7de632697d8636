#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo::platform::async {

// Why a joined thread gave no result.
enum class JoinedThreadFailure {
  NotStarted,  // the thread could not be created
  Panicked,    // the work ended by an exception
};

// Runs `fn` on a new thread with the default stack size and waits for it to
// end: for work that changes per-thread state (a namespace) which the
// calling thread must keep.
template <class Fn, class R = std::invoke_result_t<Fn&>>
std::expected<R, JoinedThreadFailure> run_on_joined_thread(Fn fn) {
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Value> value;
  try {
    std::thread([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        // Reported as Panicked: no value.
      }
    }).join();
  } catch (const std::system_error&) {
    return std::unexpected(JoinedThreadFailure::NotStarted);
  }
  if (!value) return std::unexpected(JoinedThreadFailure::Panicked);
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(*value);
  }
}

}  // namespace kelvo::platform::async
