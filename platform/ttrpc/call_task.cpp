#include "platform/ttrpc/call_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/recycled.hpp"
#include "platform/log/logger.hpp"
#include "platform/ttrpc/server_log_target.hpp"

namespace kelvo::platform::ttrpc::detail {

namespace asio = boost::asio;

namespace {

// Touched on the task's strand only: the signal is emitted there, and the
// registration with the token is made and dropped there.
struct CallTask {
  explicit CallTask(asio::any_io_executor s) : strand(std::move(s)) {}

  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool ended = false;
  async::CancellationRegistration registration;
};

Awaitable<void> run(std::shared_ptr<CallTask> task, async::CancellationToken token, Awaitable<void> work) {
  if (token.is_cancelled()) co_return;
  // Registered from inside the task, on its strand: its cancellation state
  // exists by now, and no turn of the strand is queued to register it.
  task->registration = token.on_cancel([task] {
    asio::post(task->strand, [task] {
      if (!task->ended) task->signal.emit(asio::cancellation_type::all);
    });
  });
  struct Ended {
    CallTask& task;
    ~Ended() {
      task.ended = true;
      task.registration.reset();
    }
  } ended{*task};
  // Resumes at once, on the strand this runs on. co_spawn queues its end for
  // a later turn when its task never waited; this wait that never waits
  // spares that turn.
  co_await asio::dispatch(asio::use_awaitable);
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) log::error(kServerLogTarget, "a call's task failed: {}", e.what());
  } catch (const std::exception& e) {
    log::error(kServerLogTarget, "a call's task failed: {}", e.what());
  } catch (...) {
    log::error(kServerLogTarget, "a call's task failed with an unknown exception");
  }
}

}  // namespace

void start_call_task(const asio::any_io_executor& strand, const async::CancellationToken& token, Awaitable<void> work) {
  auto task = async::make_recycled<CallTask>(strand);
  // The end handler keeps the signal alive until co_spawn is done with its slot.
  asio::co_spawn(strand, run(task, token, std::move(work)),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](const std::exception_ptr&) {}));
}

}  // namespace kelvo::platform::ttrpc::detail
