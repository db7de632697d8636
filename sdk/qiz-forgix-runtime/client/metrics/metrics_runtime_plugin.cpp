#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_interceptor.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/telemetry_bytes_interceptor.hpp"
#include "sdk/qiz-forgix-telemetry/noop.hpp"

namespace qiz::forgix::runtime::client::metrics {

MetricsRuntimePlugin::MetricsRuntimePlugin(std::optional<std::string> service, std::optional<std::string> operation,
                                           std::string scope, async::SharedTimeSource time_source)
    : service_(std::move(service)),
      operation_(std::move(operation)),
      scope_(std::move(scope)),
      time_source_(std::move(time_source)) {
  auto builder = std::make_shared<runtime_api::RuntimeComponentsBuilder>("Metrics");
  builder->with_interceptor(runtime_api::SharedInterceptor::make<MetricsInterceptor>(time_source_))
      .with_interceptor(runtime_api::SharedInterceptor::make<TelemetryBytesInterceptor>());
  components_ = std::move(builder);
}

std::string MetricsRuntimePlugin::debug() const {
  return fmt::format("MetricsRuntimePlugin {{ scope: {:?}, time_source: {}, metadata: ({}, {}) }}", scope_,
                     debug_text(time_source_), types::debug_string(service_), types::debug_string(operation_));
}

std::optional<types::FrozenLayer> MetricsRuntimePlugin::config() const {
  auto provider = telemetry::GlobalTelemetryProvider::get();
  if (!provider) return std::nullopt;
  std::lock_guard lock(layer_cache_->mutex);
  if (layer_cache_->provider != *provider) {
    types::Layer layer("Metrics");
    if (service_ && operation_) layer.store_put(runtime_api::Metadata{*operation_, *service_});
    // The no-op provider's instruments discard every measurement: without
    // instruments the interceptors build no attributes and wrap no bodies.
    if (!dynamic_cast<const telemetry::NoopMeterProvider*>(&(*provider)->meter_provider())) {
      layer.store_put(OperationTelemetry::create(**provider, scope_));
    }
    layer_cache_->layer = std::move(layer).freeze();
    layer_cache_->provider = std::move(*provider);
  }
  return layer_cache_->layer;
}

std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> MetricsRuntimePlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  return components_;
}

std::expected<MetricsRuntimePlugin, types::BoxError> MetricsRuntimePluginBuilder::build() const {
  if (!scope_)
    return std::unexpected(types::box_error(kelvo::platform::Error("Scope is required for MetricsRuntimePlugin.")));
  auto time_source = time_source_.value_or(async::SharedTimeSource::make<async::SystemTimeSource>());
  return MetricsRuntimePlugin(service_, operation_, *scope_, std::move(time_source));
}

}  // namespace qiz::forgix::runtime::client::metrics
