#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_interceptor.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/telemetry_bytes_interceptor.hpp"

namespace qiz::forgix::runtime::client::metrics {

std::string MetricsRuntimePlugin::debug() const {
  return fmt::format("MetricsRuntimePlugin {{ scope: {:?}, time_source: {}, metadata: ({}, {}) }}", scope_,
                     debug_text(time_source_), types::debug_string(service_), types::debug_string(operation_));
}

std::optional<types::FrozenLayer> MetricsRuntimePlugin::config() const {
  auto instruments = OperationTelemetry::create(scope_);
  if (!instruments) return std::nullopt;
  types::Layer layer("Metrics");
  if (service_ && operation_) layer.store_put(runtime_api::Metadata{*operation_, *service_});
  layer.store_put(std::move(*instruments));
  return std::move(layer).freeze();
}

std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> MetricsRuntimePlugin::runtime_components(
    const runtime_api::RuntimeComponentsBuilder&) const {
  auto builder = std::make_shared<runtime_api::RuntimeComponentsBuilder>("Metrics");
  builder->with_interceptor(runtime_api::SharedInterceptor::make<MetricsInterceptor>(time_source_))
      .with_interceptor(runtime_api::SharedInterceptor::make<TelemetryBytesInterceptor>());
  return builder;
}

std::expected<MetricsRuntimePlugin, types::BoxError> MetricsRuntimePluginBuilder::build() const {
  if (!scope_)
    return std::unexpected(types::box_error(kelvo::platform::Error("Scope is required for MetricsRuntimePlugin.")));
  auto time_source = time_source_.value_or(async::SharedTimeSource::make<async::SystemTimeSource>());
  return MetricsRuntimePlugin(service_, operation_, *scope_, std::move(time_source));
}

}  // namespace qiz::forgix::runtime::client::metrics
