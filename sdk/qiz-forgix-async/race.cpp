#include "sdk/qiz-forgix-async/race.hpp"

#include <boost/asio/post.hpp>

namespace qiz::forgix::async {

RaceSleep sleep_for_race(const AsyncSleep& sleep, Duration duration) {
  if (const auto* runtime = dynamic_cast<const RuntimeSleep*>(&sleep)) {
    if (const auto deadline = runtime->real_clock_deadline(duration)) return *deadline;
    return runtime->quiet_sleep(duration);
  }
  return sleep.sleep(duration);
}

namespace detail {

void Race::start(RaceSleep sleep) {
  if (const auto* deadline = std::get_if<std::chrono::steady_clock::time_point>(&sleep)) {
    timer_.emplace(executor_, *deadline);
    timer_->async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->elapsed();
    });
    return;
  }
  sleep_running_ = true;
  // A sleep that fails never runs out.
  asio::co_spawn(
      executor_, std::get<Sleep>(std::move(sleep)),
      asio::bind_cancellation_slot(sleep_cancel_.slot(), [self = shared_from_this()](std::exception_ptr error) {
        self->sleep_running_ = false;
        if (!error) self->elapsed();
      }));
}

bool Race::finish() {
  body_done_ = true;
  if (timer_) {
    timer_->cancel();
  } else if (sleep_running_) {
    sleep_cancel_.emit(asio::cancellation_type::terminal);
  }
  return timed_out_;
}

// One clock step may wake both the timer (started first) and the body, and
// the body must then win: every handler already queued runs once before
// the body is cancelled.
void Race::elapsed() {
  if (body_done_) return;
  asio::post(executor_, [self = shared_from_this()] {
    if (self->body_done_) return;
    self->timed_out_ = true;
    self->body_cancel_.emit(asio::cancellation_type::all);
  });
}

}  // namespace detail

}  // namespace qiz::forgix::async
