#include "sdk/qiz-forgix-runtime/client/metrics/metrics_interceptor.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_attributes.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::metrics {

namespace {

using runtime_api::client::http::telemetry::CaptureHttpAttemptTelemetry;

// Seconds from `start` to `end`; nothing when the clock went backwards.
std::optional<double> seconds_between(types::SystemTime start, types::SystemTime end) {
  if (end < start) return std::nullopt;
  return double(end.seconds - start.seconds) + (double(end.nanos) - double(start.nanos)) / 1e9;
}

MeasurementsContainer loaded_container(const types::ConfigBag& cfg) {
  const auto* container = cfg.load<MeasurementsContainer>();
  if (!container) types::fatal("set in `read_before_execution`");
  return *container;
}

void store(types::ConfigBag& cfg, MeasurementsContainer container) {
  cfg.interceptor_state().store_put(std::move(container));
}

}  // namespace

std::string debug_text(const MeasurementsContainer& container) {
  return fmt::format("MeasurementsContainer {{ call_start: {}, attempts: {}, attempt_start: {}, attempt_capture: {} }}",
                     debug_text(container.call_start), container.attempts, debug_text(container.attempt_start),
                     container.attempt_capture ? "Some(CaptureHttpAttemptTelemetry)" : "None");
}

runtime_api::HookResult MetricsInterceptor::read_before_execution(runtime_api::ReadInputView, Bag& cfg) const {
  store(cfg, MeasurementsContainer{.call_start = time_source_->now(), .attempts = 0, .attempt_start = {},
                                   .attempt_capture = std::nullopt});
  return {};
}

runtime_api::HookResult MetricsInterceptor::read_before_attempt(runtime_api::ReadRequestView, const Components&,
                                                                Bag& cfg) const {
  MeasurementsContainer container = loaded_container(cfg);
  container.attempts += 1;
  container.attempt_start = time_source_->now();
  container.attempt_capture.reset();
  store(cfg, std::move(container));
  return {};
}

runtime_api::HookResult MetricsInterceptor::modify_before_transmit(runtime_api::RequestViewMut view, const Components&,
                                                                   Bag&) const {
  auto& extensions = view.request_mut().extensions;
  if (!extensions.get<CaptureHttpAttemptTelemetry>()) extensions.insert(CaptureHttpAttemptTelemetry{});
  return {};
}

runtime_api::HookResult MetricsInterceptor::read_before_transmit(runtime_api::ReadRequestView view, const Components&,
                                                                 Bag& cfg) const {
  MeasurementsContainer container = loaded_container(cfg);
  const auto* capture = view.request().extensions.get<CaptureHttpAttemptTelemetry>();
  container.attempt_capture = capture ? std::optional(*capture) : std::nullopt;
  store(cfg, std::move(container));
  return {};
}

runtime_api::HookResult MetricsInterceptor::read_after_attempt(runtime_api::ReadCompletionView, const Components&,
                                                               Bag& cfg) const {
  MeasurementsContainer container = loaded_container(cfg);
  const auto capture = std::exchange(container.attempt_capture, std::nullopt);
  store(cfg, container);
  // Without instruments (no provider) nothing is recorded.
  const auto* instruments = cfg.load<OperationTelemetry>();
  if (!instruments) return {};
  if (const auto acquired = capture ? capture->connection_acquire_duration() : std::nullopt) {
    instruments->connection_acquisition_duration->record(double(acquired->seconds) + acquired->nanos / 1e9, nullptr);
  }
  auto attributes = operation_attributes(cfg);
  if (!attributes) return {};
  attributes->set("attempt", std::int64_t{container.attempts});
  if (const auto elapsed = seconds_between(container.attempt_start, time_source_->now())) {
    instruments->attempt_duration->record(*elapsed, &*attributes);
  }
  return {};
}

runtime_api::HookResult MetricsInterceptor::read_after_execution(runtime_api::ReadCompletionView view,
                                                                 const Components&, Bag& cfg) const {
  const MeasurementsContainer container = loaded_container(cfg);
  const auto* instruments = cfg.load<OperationTelemetry>();
  if (!instruments) return {};
  auto attributes = operation_attributes(cfg);
  if (!attributes) return {};
  if (const auto* result = view.output_or_error(); result && !result->has_value()) {
    attributes->set("error.type", std::string(error_type(result->error())));
  }
  if (const auto* response = view.response()) attributes->set("http.status_code", std::int64_t{response->status});
  if (const auto elapsed = seconds_between(container.call_start, time_source_->now())) {
    instruments->operation_duration->record(*elapsed, &*attributes);
  }
  return {};
}

}  // namespace qiz::forgix::runtime::client::metrics
