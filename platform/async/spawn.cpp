#include "platform/async/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/recycled.hpp"
#include "platform/async/strand.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::platform::async {

namespace {

constexpr std::string_view kLogTarget = "kelvo::platform::async::spawn";

// Lives on the task's strand, the only place it is touched: the signal is
// emitted only while the task runs, and the registration with the token is
// made and dropped there, so the two never race. One block holds it all.
struct TaskCancellation {
  explicit TaskCancellation(asio::any_io_executor s) : strand(std::move(s)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool finished = false;
  CancellationRegistration registration;
};

Awaitable<void> run_unless_cancelled(std::shared_ptr<TaskCancellation> cancellation, CancellationToken token,
                                     Awaitable<void> work) {
  if (token.is_cancelled()) co_return;
  // Registered from inside the task, on its strand: its cancellation state
  // exists by now, and no turn of the strand is queued to register it.
  cancellation->registration = token.on_cancel([cancellation] {
    asio::post(cancellation->strand, [cancellation] {
      if (!cancellation->finished) cancellation->signal.emit(asio::cancellation_type::all);
    });
  });
  struct Finished {
    TaskCancellation& cancellation;
    ~Finished() {
      cancellation.finished = true;
      cancellation.registration.reset();
    }
  } finished{*cancellation};
  // Resumes at once, on this strand. co_spawn queues a later turn to end a
  // task that never waited; after this wait, which never waits, it ends the
  // task in the turn that ran it.
  co_await asio::dispatch(asio::use_awaitable);
  co_await std::move(work);
}

// Runs `work` on `strand` until it returns or `token` is cancelled; `on_end`
// gets how it ended, on the strand.
template <class OnEnd>
void co_spawn_cancellable(const asio::any_io_executor& strand, const CancellationToken& token, Awaitable<void> work,
                          OnEnd on_end) {
  auto cancellation = make_recycled<TaskCancellation>(strand);
  const auto& own_strand = cancellation->strand;
  auto& signal = cancellation->signal;
  // The end handler keeps the signal alive until co_spawn is done with its slot.
  asio::co_spawn(own_strand, run_unless_cancelled(cancellation, token, std::move(work)),
                 asio::bind_cancellation_slot(
                     signal.slot(), asio::bind_executor(own_strand, [cancellation, on_end = std::move(on_end)](
                                                                        std::exception_ptr failure) mutable {
                       on_end(std::move(failure));
                     })));
}

void report_end(std::string_view name, const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;  // cancelled
    log::error(kLogTarget, "task {} failed: {}", name, e.what());
  } catch (const std::exception& e) {
    log::error(kLogTarget, "task {} failed: {}", name, e.what());
  } catch (...) {
    log::error(kLogTarget, "task {} failed with an unknown exception", name);
  }
}

}  // namespace

Awaitable<void> TaskHandle::join() {
  auto finished = finished_;
  while (!finished.borrow_and_update()) {
    const bool open = co_await finished.changed();
    if (!open) co_return;
  }
}

TaskHandle spawn(const asio::any_io_executor& executor, const CancellationToken& token, std::string name,
                 Awaitable<void> work) {
  return spawn_on_strand(strand_on(executor), token, std::move(name), std::move(work));
}

TaskHandle spawn_on_strand(const asio::any_io_executor& strand, const CancellationToken& token, std::string name,
                           Awaitable<void> work) {
  auto [finished_tx, finished_rx] = watch_channel(false);
  co_spawn_cancellable(
      strand, token, std::move(work),
      [name = std::move(name), finished_tx = std::move(finished_tx)](std::exception_ptr failure) mutable {
        report_end(name, failure);
        finished_tx.send(true);
      });
  return TaskHandle(std::move(finished_rx));
}

void start_on_strand(const asio::any_io_executor& strand, const CancellationToken& token, std::string_view name,
                     Awaitable<void> work) {
  co_spawn_cancellable(strand, token, std::move(work),
                       [name](std::exception_ptr failure) { report_end(name, failure); });
}

}  // namespace kelvo::platform::async
