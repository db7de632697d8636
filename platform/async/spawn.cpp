#include "platform/async/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

Awaitable<void> run_unless_cancelled(CancellationToken token, Awaitable<void> work) {
  if (token.is_cancelled()) co_return;
  co_await std::move(work);
}

void report_end(const std::string& name, const std::exception_ptr& failure) {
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

TaskHandle spawn_on_strand(const asio::any_io_executor& strand_executor, const CancellationToken& token,
                           std::string name, Awaitable<void> work) {
  auto cancellation = make_recycled<TaskCancellation>(strand_executor);
  const auto& strand = cancellation->strand;
  auto [finished_tx, finished_rx] = watch_channel(false);

  asio::co_spawn(
      strand, run_unless_cancelled(token, std::move(work)),
      asio::bind_cancellation_slot(
          cancellation->signal.slot(),
          asio::bind_executor(strand, [cancellation, name = std::move(name),
                                       finished_tx = std::move(finished_tx)](std::exception_ptr failure) mutable {
            cancellation->finished = true;
            cancellation->registration.reset();
            report_end(name, failure);
            finished_tx.send(true);
          })));

  // Registered on the strand, after co_spawn, so that the task's cancellation
  // state exists before any emit reaches the strand; a task that has ended by
  // then (it may run to its end inside co_spawn) is not registered at all. A
  // cancel before that is seen when the task starts, or by the registration.
  asio::post(strand, [cancellation, token] {
    if (cancellation->finished) return;
    cancellation->registration = token.on_cancel([cancellation] {
      asio::post(cancellation->strand, [cancellation] {
        if (!cancellation->finished) cancellation->signal.emit(asio::cancellation_type::all);
      });
    });
  });
  return TaskHandle(std::move(finished_rx));
}

}  // namespace kelvo::platform::async
