#include "sdk/qiz-forgix-runtime/client/stalled_stream_protection/stalled_stream_protection_interceptor.hpp"

#include "platform/error/error.hpp"
#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-runtime-api/call_span.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/minimum_throughput_body.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/throughput_reading_body.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/operation_executor.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::stalled_stream_protection {

namespace {

namespace log = kelvo::platform::log;
namespace minimum_throughput = http::body::minimum_throughput;

constexpr std::string_view kStalledStreamTarget = "qiz_forgix_runtime::client::stalled_stream_protection";

types::BoxError requirement(const char* text) { return types::box_error(kelvo::platform::Error(text)); }

// The sleep and the time source protection runs on, or the hook's failure.
std::expected<std::pair<async::SharedAsyncSleep, async::SharedTimeSource>, types::BoxError> timers(
    const runtime_api::RuntimeComponents& components) {
  auto sleep = components.sleep_impl();
  if (!sleep) {
    return std::unexpected(
        requirement("An async sleep implementation is required when stalled stream protection is enabled"));
  }
  auto time_source = components.time_source();
  if (!time_source) {
    return std::unexpected(requirement("A time source is required when stalled stream protection is enabled"));
  }
  return std::pair{std::move(*sleep), std::move(*time_source)};
}

}  // namespace

runtime_api::HookResult StalledStreamProtectionInterceptor::modify_before_transmit(runtime_api::RequestViewMut view,
                                                                                   const Components& components,
                                                                                   Bag& cfg) const {
  const auto* config = cfg.load<runtime_api::StalledStreamProtectionConfig>();
  if (!config || !config->upload_enabled) return {};
  auto needed = timers(components);
  if (!needed) return std::unexpected(std::move(needed.error()));
  const auto& time_source = needed->second;

  const log::Span& span = runtime_api::call_span(cfg);
  auto& request = view.request_mut();
  const types::SizeHint hint = request.body.size_hint();
  if (hint.lower == 0 && hint.upper == std::uint64_t{0}) {
    log::log_in(span, log::Level::Trace, kStalledStreamTarget, {},
                "skipping stalled stream protection for zero length request body");
    return {};
  }
  const minimum_throughput::MinimumThroughputBodyOptions options;
  minimum_throughput::UploadThroughput upload{std::make_shared<minimum_throughput::UploadThroughput::Shared>(
      minimum_throughput::bin_resolution(options.check_window), time_source->now())};
  log::log_in(span, log::Level::Trace, kStalledStreamTarget, {}, "adding stalled stream protection to request body");
  request.body = minimum_throughput::ThroughputReadingBody::wrap(request.body.take(), time_source, upload, span);
  cfg.interceptor_state().store_put(std::move(upload));
  return {};
}

runtime_api::HookResult StalledStreamProtectionInterceptor::modify_before_deserialization(
    runtime_api::ResponseViewMut view, const Components& components, Bag& cfg) const {
  const auto* config = cfg.load<runtime_api::StalledStreamProtectionConfig>();
  if (!config || !config->download_enabled) return {};
  auto needed = timers(components);
  if (!needed) return std::unexpected(std::move(needed.error()));
  const auto* operation = cfg.load<orchestrator::OperationExecutor>();
  if (!operation) types::fatal("the orchestrator stores the operation's executor before any hook");
  minimum_throughput::MinimumThroughputBodyOptions options;
  options.grace_period = config->grace_period;
  const log::Span& span = runtime_api::call_span(cfg);
  log::log_in(span, log::Level::Trace, kStalledStreamTarget, {}, "adding stalled stream protection to response body");
  auto& response = view.response_mut();
  response.body = types::SdkBody::from_stream(std::make_unique<minimum_throughput::MinimumThroughputBody>(
      response.body.take(), options, std::move(needed->first), std::move(needed->second), operation->executor, span));
  return {};
}

}  // namespace qiz::forgix::runtime::client::stalled_stream_protection
