/*
 * Races an HTTP call against a watcher that samples the upload logs, and ends the call with a
 * Timeout error when throughput stays too low. wrap_upload_throughput_check picks the plain or the
 * guarded form from the config bag, and running a guarded check moves the call, the guard and the
 * first tick into one coroutine that awaits both sides. The logs are shared with the request body,
 * which writes them as it is polled, so they are read only under their mutex.
 */
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/upload_throughput_check.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {

namespace {

namespace log = kelvo::platform::log;
using kelvo::platform::Awaitable;

constexpr std::string_view kMinimumThroughputTarget = "qiz_forgix_runtime::client::http::body::minimum_throughput";

// Reads the verdict at each tick of one resolution and fails the call once
// throughput has stayed below the minimum for the whole grace period.
class Watch {
 public:
  // The resolution is read once here under the lock, so the sleeps between readings need no lock.
  explicit Watch(const UploadThroughputCheck::Guard& guard) : guard_(guard) {
    std::lock_guard lock(guard_.upload.logs->mutex);
    resolution_ = guard_.upload.logs->logs.resolution();
  }

  // Starts with `first_tick`, a sleep of one resolution begun when the check was made.
  Awaitable<runtime_api::ConnectorError> until_violated(async::Sleep first_tick) const {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await std::move(first_tick);
    std::optional<Throughput> actual = below_minimum();
    while (true) {
      // An empty `actual` means that no violation is open, so keep ticking. A value means the last
      // reading was too low and a grace period must start.
      if (!actual) {
        actual = co_await tick();
        continue;
      }
      log::log_in(guard_.span, log::Level::Debug, kMinimumThroughputTarget,
                  {{"grace_period", types::duration_text(guard_.options.grace_period)}},
                  "upload minimum throughput below configured minimum; starting grace period");
      auto grace = guard_.sleep_impl->sleep(guard_.options.grace_period);
      // Whichever side ends first cancels the other: index 0 is the grace sleep, index 1 a
      // recovery. With a resolution of 100 ms and a grace period of 5 s, a low reading at 1 s
      // fails the call at about 6 s, unless one of the readings in between is acceptable.
      auto outcome = co_await (std::move(grace) || until_recovered());
      if (outcome.index() == 0) {
        log::log_in(guard_.span, log::Level::Debug, kMinimumThroughputTarget, {},
                    "grace period ended; timing out request");
        // `actual` is still the reading that opened the grace period; until_recovered drops the
        // ones it takes later.
        co_return runtime_api::ConnectorError(
            runtime_api::ConnectorErrorKind{runtime_api::ConnectorErrorKind::Timeout{}},
            types::box_error(ThroughputBelowMinimum{guard_.options.minimum_throughput, *actual}),
            runtime_api::ConnectionStatus{});
      }
      log::log_in(guard_.span, log::Level::Debug, kMinimumThroughputTarget, {},
                  "upload minimum throughput recovered during grace period");
      // Clearing the reading makes the loop tick again, and a later violation gets a whole new
      // grace period.
      actual = std::nullopt;
    }
  }

 private:
  // Waits one resolution, then reports.
  Awaitable<std::optional<Throughput>> tick() const {
    co_await guard_.sleep_impl->sleep(resolution_);
    co_return below_minimum();
  }

  // A single reading that is not below the minimum ends the wait, and an undecided, mostly pending
  // or complete verdict counts as one.
  Awaitable<void> until_recovered() const {
    // The awaited value is named before it is tested: g++ 12 miscompiles a
    // co_await inside a loop condition.
    while (true) {
      const std::optional<Throughput> below = co_await tick();
      if (!below) co_return;
    }
  }

  // The throughput observed now when it is below the minimum.
  std::optional<Throughput> below_minimum() const {
    const types::SystemTime now = guard_.time_source->now();
    ThroughputVerdict verdict;
    {
      // The lock covers only the report: the body takes the same mutex in its polls, so the
      // logging below happens after it is released.
      std::lock_guard lock(guard_.upload.logs->mutex);
      verdict = guard_.upload.logs->logs.report(now);
    }
    // Stays empty for Undecided, MostlyPending and Complete, none of which counts as a violation;
    // Complete matches no branch below.
    std::optional<Throughput> actual;
    if (std::holds_alternative<ThroughputVerdict::Undecided>(verdict.value)) {
      log::log_in(guard_.span, log::Level::Trace, kMinimumThroughputTarget, {},
                  "not enough data to decide if minimum throughput has been violated");
    } else if (std::holds_alternative<ThroughputVerdict::MostlyPending>(verdict.value)) {
      log::log_in(guard_.span, log::Level::Debug, kMinimumThroughputTarget, {},
                  "the user has stalled; this will not become a minimum throughput violation");
    } else if (std::holds_alternative<ThroughputVerdict::MostlyNotPolled>(verdict.value)) {
      // A body that is mostly not polled counts as moving 0 bytes per second, which is below any
      // minimum above zero.
      actual = Throughput{0, types::Duration::from_secs(1)};
    } else if (const auto* transferred = std::get_if<Throughput>(&verdict.value)) {
      actual = *transferred;
    }
    const Throughput& minimum = guard_.options.minimum_throughput;
    if (!actual || actual->bytes_per_second() >= minimum.bytes_per_second()) return std::nullopt;
    log::log_in(guard_.span, log::Level::Debug, kMinimumThroughputTarget, {},
                "current throughput: {} is below minimum: {}", actual->to_string(), minimum.to_string());
    return actual;
  }

  UploadThroughputCheck::Guard guard_;
  types::Duration resolution_;
};

// Owns its parts, so that the check need not outlive the wait.
HttpCall run_check(HttpCall call, std::shared_ptr<const UploadThroughputCheck::Guard> guard, async::Sleep first_tick) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Must live in this frame until the race ends, as until_violated is a member coroutine that
  // keeps using `watch` across its suspensions.
  const Watch watch(*guard);
  auto outcome = co_await (std::move(call) || watch.until_violated(std::move(first_tick)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(std::move(std::get<1>(outcome)));
}

}  // namespace

UploadThroughputCheck UploadThroughputCheck::guarded(HttpCall call, Guard guard) {
  types::Duration resolution;
  {
    std::lock_guard lock(guard.upload.logs->mutex);
    resolution = guard.upload.logs->logs.resolution();
  }
  // `guard` is moved from in the next statement, so the sleep has to be made first.
  async::Sleep first_tick = guard.sleep_impl->sleep(resolution);
  return UploadThroughputCheck(std::move(call), std::make_shared<const Guard>(std::move(guard)), std::move(first_tick));
}

HttpCall UploadThroughputCheck::run() && {
  // The plain form is the call itself: no frame of its own around it.
  if (!guard_) return std::move(call_);
  return run_check(std::move(call_), std::move(guard_), std::move(first_tick_));
}

UploadThroughputCheck wrap_upload_throughput_check(const types::ConfigBag& cfg,
                                                   const runtime_api::RuntimeComponents& components, HttpCall call) {
  const auto* config = cfg.load<runtime_api::StalledStreamProtectionConfig>();
  auto time_source = components.time_source();
  auto sleep_impl = components.sleep_impl();
  const auto* upload = cfg.load<UploadThroughput>();
  const log::Span& span = runtime_api::call_span(cfg);
  if (!config || !config->is_enabled() || !time_source || !sleep_impl || !upload) {
    log::log_in(span, log::Level::Debug, kMinimumThroughputTarget, {}, "no minimum upload throughput checks");
    return UploadThroughputCheck::plain(std::move(call));
  }

  MinimumThroughputBodyOptions options;
  // Only the grace period comes from the configuration; the minimum throughput keeps the default
  // of the options type.
  options.grace_period = config->grace_period;
  log::log_in(span, log::Level::Debug, kMinimumThroughputTarget, {{"options", debug_text(options)}},
              "applying minimum upload throughput check future");
  // Copying `*upload` copies a shared pointer, so the watcher reads the same logs that the bag's
  // entry points to.
  return UploadThroughputCheck::guarded(std::move(call), {*time_source, *sleep_impl, *upload, options, span});
}

}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
