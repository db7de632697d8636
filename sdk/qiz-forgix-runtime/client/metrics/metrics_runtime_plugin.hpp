#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"

namespace qiz::forgix::runtime::client::metrics {

// Carries what an operation's metrics are recorded under.
class MetricsRuntimePlugin final : public runtime_api::RuntimePlugin {
 public:
  MetricsRuntimePlugin(std::optional<std::string> service, std::optional<std::string> operation, std::string scope,
                       async::SharedTimeSource time_source)
      : service_(std::move(service)),
        operation_(std::move(operation)),
        scope_(std::move(scope)),
        time_source_(std::move(time_source)) {}

  const std::optional<std::string>& service() const { return service_; }
  const std::optional<std::string>& operation() const { return operation_; }
  const std::string& scope() const { return scope_; }
  const async::SharedTimeSource& time_source() const { return time_source_; }

  // runtime_api::RuntimePlugin
  std::string debug() const override;
  // "Metrics": the operation's Metadata and fresh instruments; nothing when
  // the process-wide provider cannot be obtained.
  std::optional<types::FrozenLayer> config() const override;
  // "Metrics": MetricsInterceptor, then TelemetryBytesInterceptor.
  std::shared_ptr<const runtime_api::RuntimeComponentsBuilder> runtime_components(
      const runtime_api::RuntimeComponentsBuilder& current) const override;

 private:
  std::optional<std::string> service_;
  std::optional<std::string> operation_;
  std::string scope_;
  async::SharedTimeSource time_source_;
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
