#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"

namespace kelvo::platform::async {

// Threads for work that blocks (mkfs, large copies, blocking opens and waits),
// so that it never holds up the io threads.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }

  // Runs `fn` on the pool and resumes the caller on its own executor with the
  // result. Cancelling the caller stops the wait, not `fn`, which runs to the
  // end and whose result is dropped.
  template <class Fn, class R = std::invoke_result_t<Fn>>
  Awaitable<R> run(Fn fn) {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Outcome {
      std::optional<Value> value;
      std::exception_ptr failure;
    };
    auto [tx, rx] = oneshot<Outcome>();
    asio::post(pool_, [fn = std::move(fn), tx = std::move(tx)]() mutable {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          outcome.value.emplace();
        } else {
          outcome.value.emplace(fn());
        }
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      std::move(tx).send(std::move(outcome));
    });
    auto outcome = co_await rx.receive();
    // The pool runs every queued job before it goes, so this is only a guard.
    if (!outcome) throw std::runtime_error("blocking job dropped before it ran");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace kelvo::platform::async
