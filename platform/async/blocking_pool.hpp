#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::async {

// What the caller of run() gets for a job that threw or never ran.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// The same as an I/O error code, for callers whose error type is one.
std::error_code background_task_failed_code();

namespace detail {

// What run() gives for a job that returns R: R itself when it is a Result, else Result<R>.
template <class R>
struct BlockingOutcome {
  using type = Result<R>;
};
template <class T>
struct BlockingOutcome<Result<T>> {
  using type = Result<T>;
};

// Logs what a failed blocking job threw, which its caller sees only as kBackgroundTaskFailed.
void log_blocking_failure(const std::exception_ptr& failure);

}  // namespace detail

// Threads for work that blocks (mkfs, large copies, blocking opens and waits),
// so that it never holds up the io threads. A thread starts when a job finds
// none free, up to `max_threads`, and then stays: a process keeps as many as
// it ever had jobs at once, and one that never blocks has none.
// Destroy it before the executors its callers run on: its destructor runs
// the queued jobs and waits for them, and they wake their callers there.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // No job queued, running, or waking its caller: what a test waits for
  // before it calls its work idle.
  bool idle() const;

  // Runs `fn` on the pool and resumes the caller on its own executor with the
  // result, as a Result (`fn`'s own when it returns one). Cancelling the
  // caller stops the wait, not `fn`, which runs to the end and whose result is
  // dropped. A job that throws or never runs gives the error "background task
  // failed": no exception crosses back to the caller.
  template <class Fn, class R = std::invoke_result_t<Fn>, class Out = typename detail::BlockingOutcome<R>::type>
  Awaitable<Out> run(Fn fn) {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct Outcome {
      std::optional<Value> value;
      std::exception_ptr failure;
    };
    auto [tx, rx] = oneshot<Outcome>();
    std::exception_ptr not_started;
    {
      auto job = [fn = std::move(fn), tx = std::move(tx)]() mutable -> Completion {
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
        return [tx = std::move(tx), outcome = std::move(outcome)]() mutable { std::move(tx).send(std::move(outcome)); };
      };
      try {
        post(std::move(job));
      } catch (...) {
        // No thread could be started: the job goes unrun at the end of this scope.
        not_started = std::current_exception();
      }
    }
    auto outcome = co_await rx.receive();
    // The pool runs every queued job before it goes: an empty outcome is a job that could not be queued.
    if (!outcome || outcome->failure) {
      detail::log_blocking_failure(outcome ? outcome->failure : not_started);
      co_return std::unexpected(Error(std::string(kBackgroundTaskFailed)));
    }
    if constexpr (std::is_void_v<R>) {
      co_return Out();
    } else {
      co_return Out(std::move(*outcome->value));
    }
  }

 private:
  // Wakes the job's caller; run once the thread is free for the next job, so
  // that a caller whose jobs follow one another keeps to one thread.
  using Completion = std::move_only_function<void()>;
  using Job = std::move_only_function<Completion()>;

  // Queues `job`, starting a thread when none is free and the limit allows.
  // Throws std::system_error when no thread runs and none can be started.
  void post(Job job);
  // A thread's life: queued jobs until the pool goes.
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  // Threads not running a job.
  std::size_t free_ = 0;
  // Jobs posted whose completion has not run yet.
  std::size_t in_flight_ = 0;
  bool closing_ = false;
};

}  // namespace kelvo::platform::async
