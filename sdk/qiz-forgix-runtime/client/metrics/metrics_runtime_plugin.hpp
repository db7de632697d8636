#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-telemetry/global_provider.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime::client::metrics {

// Carries what an operation's metrics are recorded under.
class MetricsRuntimePlugin final : public runtime_api::RuntimePlugin {
 public:
  MetricsRuntimePlugin(std::optional<std::string> service, std::optional<std::string> operation, std::string scope,
                       async::SharedTimeSource time_source);

  const std::optional<std::string>& service() const { return service_; }
  const std::optional<std::string>& operation() const { return operation_; }
  const std::string& scope() const { return scope_; }
  const async::SharedTimeSource& time_source() const { return time_source_; }

  // runtime_api::RuntimePlugin
  std::string debug() const override;
  // "Metrics": the operation's Metadata and the process-wide provider's
  // instruments; nothing when that provider cannot be obtained.
  std::optional<types::FrozenLayer> config() const override;
  // "Metrics": MetricsInterceptor, then TelemetryBytesInterceptor.
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> runtime_components(
      const runtime_api::RuntimeComponentsBuilder& current) const override;
  bool fixed_components() const override { return true; }

 private:
  std::optional<std::string> service_;
  std::optional<std::string> operation_;
  std::string scope_;
  async::SharedTimeSource time_source_;
  // Neither changes between invocations: the interceptors keep their state in
  // the config bag, and the layer is remade only when the global provider is
  // replaced (the provider is held, so its address cannot come back).
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> components_;
  struct LayerCache {
    std::mutex mutex;
    std::shared_ptr<const telemetry::TelemetryProvider> provider;
    std::optional<types::FrozenLayer> layer;
  };
  std::shared_ptr<LayerCache> layer_cache_ = std::make_shared<LayerCache>();
};

class MetricsRuntimePluginBuilder {
 public:
  MetricsRuntimePluginBuilder& with_service_name(std::string name) {
    service_ = std::move(name);
    return *this;
  }
  MetricsRuntimePluginBuilder& with_operation_name(std::string name) {
    operation_ = std::move(name);
    return *this;
  }
  MetricsRuntimePluginBuilder& with_scope(std::string scope) {
    scope_ = std::move(scope);
    return *this;
  }
  MetricsRuntimePluginBuilder& with_time_source(async::SharedTimeSource source) {
    time_source_ = std::move(source);
    return *this;
  }

  // Refuses a builder without a scope; the system clock stands in for a
  // missing time source.
  std::expected<MetricsRuntimePlugin, types::BoxError> build() const;

 private:
  std::optional<std::string> service_;
  std::optional<std::string> operation_;
  std::optional<std::string> scope_;
  std::optional<async::SharedTimeSource> time_source_;
};

}  // namespace qiz::forgix::runtime::client::metrics
