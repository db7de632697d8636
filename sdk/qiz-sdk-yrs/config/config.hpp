#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sdk/qiz-config/provider_config/region.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/behavior_version.hpp"
#include "sdk/qiz-forgix-types/layer.hpp"

// The file-system service client's configuration.
namespace kelvo::platform::async {
class BlockingPool;
}  // namespace kelvo::platform::async

namespace qiz::sdk::yrs::config {

using Region = qiz::config::provider_config::Region;
using BehaviorVersion = forgix::runtime::client::defaults::BehaviorVersion;

// The service as the user agent reports it, and the name it is signed for.
inline constexpr std::string_view kServiceId = "yrs";
inline constexpr std::string_view kServiceVersion = "1.121.0";
inline constexpr std::string_view kSigningName = "pliantvolume";

// A built configuration; immutable.
class Config {
 public:
  Config(const Config& other)
      : frozen_(other.frozen_),
        settings_(other.settings_.clone()),
        components_(other.components_),
        plugins_(other.plugins_),
        behavior_version_(other.behavior_version_),
        blocking_pool_(other.blocking_pool_) {}
  Config(Config&&) noexcept = default;

  // The settings, frozen under "qiz_sdk_yrs::config::Config".
  const forgix::types::FrozenLayer& frozen_layer() const { return frozen_; }
  // The same settings, editable.
  const forgix::types::Layer& settings() const { return settings_; }
  const std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder>& runtime_components() const {
    return components_;
  }
  const std::vector<forgix::runtime_api::SharedRuntimePlugin>& runtime_plugins() const { return plugins_; }
  const std::optional<BehaviorVersion>& behavior_version() const { return behavior_version_; }
  // Where the default HTTP client reads the host's roots, if given.
  kelvo::platform::async::BlockingPool* blocking_pool() const { return blocking_pool_; }

  // The region when one is set.
  const Region* region() const { return settings_.load<Region>(); }

 private:
  friend class ConfigBuilder;
  Config(forgix::types::Layer settings, std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder> components,
         std::vector<forgix::runtime_api::SharedRuntimePlugin> plugins, std::optional<BehaviorVersion> version,
         kelvo::platform::async::BlockingPool* blocking_pool)
      : frozen_(settings.clone().freeze()),
        settings_(std::move(settings)),
        components_(std::move(components)),
        plugins_(std::move(plugins)),
        behavior_version_(version),
        blocking_pool_(blocking_pool) {}

  forgix::types::FrozenLayer frozen_;
  forgix::types::Layer settings_;
  std::shared_ptr<const forgix::runtime_api::RuntimeComponentsBuilder> components_;
  std::vector<forgix::runtime_api::SharedRuntimePlugin> plugins_;
  std::optional<BehaviorVersion> behavior_version_;
  kelvo::platform::async::BlockingPool* blocking_pool_ = nullptr;
};

class ConfigBuilder {
 public:
  // No region stores the explicit unset marker.
  ConfigBuilder& region(std::optional<Region> region);
  // The "zentag" identity resolver; a later provider replaces an earlier one.
  ConfigBuilder& credentials_provider(credential_types::SharedCredentialsProvider provider);
  ConfigBuilder& behavior_version(BehaviorVersion version);
  // Applied after the client's own plugins, by its order.
  ConfigBuilder& runtime_plugin(forgix::runtime_api::SharedRuntimePlugin plugin);
  // Where the default HTTP client reads and parses the host's roots, at its
  // first TLS handshake: blocking work kept off the io threads.
  ConfigBuilder& blocking_pool(kelvo::platform::async::BlockingPool& pool);

  // The settings with the service's identity and signing names added.
  Config build() &&;

  // What an operation's override takes from the builder.
  forgix::types::Layer& settings() { return settings_; }
  forgix::runtime_api::RuntimeComponentsBuilder& runtime_components() { return components_; }
  std::vector<forgix::runtime_api::SharedRuntimePlugin>& runtime_plugins() { return plugins_; }

 private:
  forgix::types::Layer settings_{"qiz_sdk_yrs::config::Config"};
  forgix::runtime_api::RuntimeComponentsBuilder components_{"service config"};
  std::vector<forgix::runtime_api::SharedRuntimePlugin> plugins_;
  std::optional<BehaviorVersion> behavior_version_;
  kelvo::platform::async::BlockingPool* blocking_pool_ = nullptr;
};

}  // namespace qiz::sdk::yrs::config
