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

Race::~Race() {
  // A race abandoned with its context, its body never ended.
  if (deadlines_) deadlines_->remove(*this);
}

void Race::start(RaceSleep sleep) {
  if (const auto* deadline = std::get_if<std::chrono::steady_clock::time_point>(&sleep)) {
    deadlines_ = DeadlineQueue::of(executor_);
    deadlines_->add(*this, *deadline);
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
  if (deadlines_) {
    deadlines_->remove(*this);
  } else if (sleep_running_) {
    sleep_cancel_.emit(asio::cancellation_type::terminal);
  }
  return timed_out_;
}

// Called on the queue's timer, possibly on another thread, with the race
// possibly being destroyed (its destructor then waits on the queue to
// remove it, and nothing is owed).
void Race::deadline_passed() {
  if (auto self = weak_from_this().lock()) asio::post(executor_, [self = std::move(self)] { self->elapsed(); });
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
