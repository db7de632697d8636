#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sdk/qiz-config/opms/client/endpoint_resolver.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_strategy.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"

namespace qiz::config::opms::client {

// What the metadata client's shared plugin is made of.
struct OpmsCommonSettings {
  provider_config::ProviderConfig config;
  std::shared_ptr<const EndpointSource> endpoint_source;
  std::optional<EndpointMode> mode_override;
  std::uint32_t max_attempts;
  qiz::forgix::runtime_api::TimeoutConfig timeouts;
  qiz::forgix::runtime_api::SharedRetryClassifier retry_classifier;
  // A StandardRetryStrategy of this client's own when none is given.
  std::optional<qiz::forgix::runtime_api::SharedRetryStrategy> retry_strategy;
};

// The settings every operation of one metadata client shares, the token
// request included: the resolver parameters, sensitive output, retry and
// timeout settings and the user agent in a layer; the HTTP client, endpoint
// resolver, user-agent interceptor, retry classifier and strategy, time
// source and sleep as components.
class OpmsCommonRuntimePlugin final : public qiz::forgix::runtime_api::RuntimePlugin {
 public:
  explicit OpmsCommonRuntimePlugin(OpmsCommonSettings settings);

  std::string debug() const override;
  std::optional<qiz::forgix::types::FrozenLayer> config() const override { return config_; }
  std::shared_ptr<const qiz::forgix::runtime_api::RuntimeComponentsBuilder> runtime_components(
      const qiz::forgix::runtime_api::RuntimeComponentsBuilder& current) const override;
  bool fixed_components() const override { return true; }

 private:
  qiz::forgix::types::FrozenLayer config_;
  std::shared_ptr<const qiz::forgix::runtime_api::RuntimeComponentsBuilder> components_;
};

}  // namespace qiz::config::opms::client
