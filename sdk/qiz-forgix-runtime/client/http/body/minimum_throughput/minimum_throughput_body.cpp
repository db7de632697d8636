#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/minimum_throughput_body.hpp"

#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/log/logger.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

namespace asio = boost::asio;
namespace log = kelvo::platform::log;
using kelvo::platform::bytes::Bytes;

struct MinimumThroughputBody::Timer {
  std::mutex mutex;
  bool done = false;
  types::Waker waker;
  asio::cancellation_signal cancel;

  bool fired() {
    std::lock_guard lock(mutex);
    return done;
  }
  void set_waker(const types::Waker& latest) {
    std::lock_guard lock(mutex);
    waker = latest;
  }
};

namespace {

constexpr std::string_view kMinimumBodyTarget = "qiz_forgix_runtime::client::http::body::minimum_throughput";

kelvo::platform::Awaitable<void> wait_then_wake(std::shared_ptr<MinimumThroughputBody::Timer> timer, async::Sleep sleep) {
  co_await std::move(sleep);
  types::Waker waker;
  {
    std::lock_guard lock(timer->mutex);
    timer->done = true;
    waker = timer->waker;
  }
  if (waker) waker();
}

}  // namespace

MinimumThroughputBody::MinimumThroughputBody(types::SdkBody body, MinimumThroughputBodyOptions options,
                                             async::SharedAsyncSleep sleep, async::SharedTimeSource time_source,
                                             asio::any_io_executor executor, log::Span span)
    : body_(std::move(body)),
      options_(options),
      sleep_(std::move(sleep)),
      time_source_(std::move(time_source)),
      executor_(std::move(executor)),
      span_(std::move(span)),
      logs_(bin_resolution(options_.check_window), time_source_->now()) {}

MinimumThroughputBody::~MinimumThroughputBody() {
  drop(check_);
  drop(grace_);
}

void MinimumThroughputBody::drop(std::shared_ptr<Timer>& timer) const {
  if (!timer) return;
  // The signal belongs to the timer's coroutine, which runs on the executor.
  asio::post(executor_, [timer] { timer->cancel.emit(asio::cancellation_type::terminal); });
  timer.reset();
}

std::shared_ptr<MinimumThroughputBody::Timer> MinimumThroughputBody::start_timer(types::Duration duration,
                                                                                 const types::Waker& waker) const {
  auto timer = std::make_shared<Timer>();
  timer->waker = waker;
  asio::co_spawn(executor_, wait_then_wake(timer, sleep_->sleep(duration)),
                 asio::bind_cancellation_slot(timer->cancel.slot(), asio::detached));
  return timer;
}

std::optional<Throughput> MinimumThroughputBody::violation(types::SystemTime now) {
  const ThroughputVerdict verdict = logs_.report(now);
  std::optional<Throughput> actual;
  if (std::holds_alternative<ThroughputVerdict::Undecided>(verdict.value)) {
    log::log_in(span_, log::Level::Trace, kMinimumBodyTarget, {},
                "not enough data to decide if minimum throughput has been violated");
  } else if (std::holds_alternative<ThroughputVerdict::MostlyNotPolled>(verdict.value)) {
    log::log_in(span_, log::Level::Debug, kMinimumBodyTarget, {},
                "the user has stalled; this will not become a minimum throughput violation");
  } else if (std::holds_alternative<ThroughputVerdict::MostlyPending>(verdict.value)) {
    actual = Throughput{0, types::Duration::from_secs(1)};
  } else if (const auto* measured = std::get_if<Throughput>(&verdict.value)) {
    actual = *measured;
  }
  if (!actual || actual->bytes_per_second() >= options_.minimum_throughput.bytes_per_second()) return std::nullopt;
  return actual;
}

types::Poll<types::Frame> MinimumThroughputBody::poll_frame(const types::Waker& waker) {
  const types::SystemTime now = time_source_->now();
  types::Poll<types::Frame> frame = body_.poll_frame(waker);
  if (frame.is_pending()) {
    log::log_in(span_, log::Level::Trace, kMinimumBodyTarget, {}, "received poll pending");
    logs_.push_pending(now);
  } else if (auto* item = frame.item()) {
    if (const auto* data = std::get_if<Bytes>(&item->kind)) {
      log::log_in(span_, log::Level::Trace, kMinimumBodyTarget, {}, "received data: {}", data->size());
      logs_.push_bytes_transferred(now, data->size());
    } else {
      log::log_in(span_, log::Level::Trace, kMinimumBodyTarget, {}, "received trailer");
    }
  } else {
    return frame;  // the end or an error, passed on at once
  }

  // A peer that leaves the body pending is still checked once per bin.
  if (check_ && check_->fired()) {
    log::log_in(span_, log::Level::Trace, kMinimumBodyTarget, {}, "sleep future triggered\u2014triggering a wakeup");
    drop(check_);
  }
  if (!check_) {
    check_ = start_timer(logs_.resolution(), waker);
  } else {
    check_->set_waker(waker);
  }

  if (const auto actual = violation(now)) {
    log::log_in(span_, log::Level::Debug, kMinimumBodyTarget, {}, "current throughput: {} is below minimum: {}",
                actual->to_string(), options_.minimum_throughput.to_string());
    if (!grace_) {
      log::log_in(span_, log::Level::Debug, kMinimumBodyTarget, {}, "entering minimum throughput grace period");
      grace_ = start_timer(options_.grace_period, waker);
    } else {
      grace_->set_waker(waker);
    }
    if (grace_->fired()) return types::box_error(ThroughputBelowMinimum{options_.minimum_throughput, *actual});
  } else if (grace_) {
    log::log_in(span_, log::Level::Debug, kMinimumBodyTarget, {}, "throughput recovered; exiting grace period");
    drop(grace_);
  }
  return frame;
}

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
