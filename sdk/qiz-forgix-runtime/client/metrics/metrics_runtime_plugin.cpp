#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"

#include <fmt/format.h>

#include "sdk/qiz-forgix-error/debug_text.hpp"

namespace qiz::forgix::runtime::client::metrics {

std::string MetricsRuntimePlugin::debug() const {
  return fmt::format("MetricsRuntimePlugin {{ scope: {:?}, time_source: {}, metadata: ({}, {}) }}", scope_,
                     debug_text(time_source_), types::debug_string(service_), types::debug_string(operation_));
}

std::expected<MetricsRuntimePlugin, types::BoxError> MetricsRuntimePluginBuilder::build() const {
  if (!scope_)
    return std::unexpected(types::box_error(kelvo::platform::Error("Scope is required for MetricsRuntimePlugin.")));
  auto time_source = time_source_.value_or(async::SharedTimeSource::make<async::SystemTimeSource>());
  return MetricsRuntimePlugin(service_, operation_, *scope_, std::move(time_source));
}

}  // namespace qiz::forgix::runtime::client::metrics
