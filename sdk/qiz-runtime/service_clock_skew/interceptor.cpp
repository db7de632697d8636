#include "sdk/qiz-runtime/service_clock_skew/interceptor.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime/system_time_math.hpp"
#include "sdk/qiz-forgix-types/date_time.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/service_clock_skew/time_shift.hpp"

namespace qiz::runtime::service_clock_skew {
namespace {

namespace log = kelvo::platform::log;

constexpr std::string_view kTarget = "qiz_runtime::service_clock_skew";
constexpr std::uint64_t kSlowestMeasuredSeconds = 900;

std::expected<types::SystemTime, types::BoxError> now(const runtime_api::RuntimeComponents& components) {
  const auto source = components.time_source();
  if (!source) return std::unexpected(types::text_error("a time source is required (clock skew)"));
  return (*source)->now();
}

// Whole milliseconds of `span`, nothing when they do not fit.
std::optional<std::int64_t> whole_millis(types::Duration span) {
  std::int64_t millis = 0;
  if (span.seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(span.seconds), 1000, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::int64_t>(span.nanos / 1'000'000), &millis)) {
    return std::nullopt;
  }
  return millis;
}

// server - midpoint in signed whole milliseconds (truncated toward zero).
std::optional<std::int64_t> skew_millis(types::SystemTime server, types::SystemTime midpoint) {
  if (server >= midpoint) return whole_millis(forgix::runtime::span_between(midpoint, server));
  return whole_millis(forgix::runtime::span_between(server, midpoint)).transform([](std::int64_t ms) { return -ms; });
}

std::optional<types::SystemTime> usable_date(const runtime_api::Headers& headers) {
  const auto* value = headers.get("date");
  if (!value) return std::nullopt;
  const auto text = value->visible_text();
  if (!text) return std::nullopt;
  auto parsed = types::DateTime::parse(*text, types::DateTimeTextFormat::HttpDate);
  if (!parsed) return std::nullopt;
  auto time = parsed->to_system_time();
  if (!time) return std::nullopt;
  return *time;
}

bool served_from_cache(const runtime_api::Headers& headers) {
  const auto* age = headers.get("age");
  return age && age->visible_text();
}

runtime_api::HookResult skip(const types::ConfigBag& cfg, std::string_view reason) {
  log::log_in(runtime_api::call_span(cfg), log::Level::Debug, kTarget, {}, "{}", reason);
  return {};
}

}  // namespace

std::string ServiceClockSkewInterceptor::debug() const {
  return "ServiceClockSkewInterceptor { client_skew: " + std::to_string(client_skew()) + " }";
}

std::int64_t ServiceClockSkewInterceptor::client_skew() const {
  std::lock_guard lock(client_skew_->mutex);
  return client_skew_->millis;
}

runtime_api::HookResult ServiceClockSkewInterceptor::modify_before_retry_loop(runtime_api::RequestViewMut,
                                                                              const Components&, Bag& cfg) const {
  cfg.interceptor_state().store_put(AttemptSkew{client_skew()});
  return {};
}

runtime_api::HookResult ServiceClockSkewInterceptor::read_before_transmit(runtime_api::ReadRequestView,
                                                                          const Components& components,
                                                                          Bag& cfg) const {
  auto sent = now(components);
  if (!sent) return std::unexpected(sent.error());
  cfg.interceptor_state().store_put(TimeRequestSent{*sent});
  return {};
}

runtime_api::HookResult ServiceClockSkewInterceptor::modify_before_deserialization(runtime_api::ResponseViewMut context,
                                                                                   const Components& components,
                                                                                   Bag& cfg) const {
  auto received = now(components);
  if (!received) return std::unexpected(received.error());
  const auto* sent = cfg.load<TimeRequestSent>();
  if (!sent) return skip(cfg, "no recorded request send time; skipping clock skew measurement");
  runtime_api::HttpResponse& response = context.response_mut();
  if (served_from_cache(response.headers)) {
    return skip(cfg, "response came from a cache; skipping clock skew measurement");
  }
  const auto server_time = usable_date(response.headers);
  if (!server_time) return skip(cfg, "no usable `Date` response header; skipping clock skew measurement");

  // A clock that stepped back gives no round trip at all.
  const types::Duration round_trip = forgix::runtime::span_between(sent->time, *received);
  if (round_trip > types::Duration::from_secs(kSlowestMeasuredSeconds)) {
    return skip(cfg, "request too slow to measure clock skew reliably; skipping");
  }
  const types::Duration half{round_trip.seconds / 2,
                             round_trip.nanos / 2 + (round_trip.seconds % 2 ? 500'000'000u : 0)};
  const auto midpoint = later_by(sent->time, half);
  const auto skew = midpoint.and_then([&](types::SystemTime mid) { return skew_millis(*server_time, mid); });
  if (!skew) return skip(cfg, "no usable `Date` response header; skipping clock skew measurement");

  cfg.interceptor_state().store_put(AttemptSkew{*skew});
  {
    std::lock_guard lock(client_skew_->mutex);
    client_skew_->millis = *skew;
  }
  if (log::log_enabled(log::Level::Trace, kTarget)) {
    const log::Field fields[] = {{"skew_ms", std::to_string(*skew)}};
    log::write(log::Level::Trace, kTarget, "recorded clock skew", fields, runtime_api::call_span(cfg));
  }
  response.extensions.insert(ResponseClockSkew{*skew});
  return {};
}

}  // namespace qiz::runtime::service_clock_skew
