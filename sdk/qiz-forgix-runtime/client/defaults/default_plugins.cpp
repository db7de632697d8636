#include "sdk/qiz-forgix-runtime/client/defaults/default_plugins.hpp"

#include <memory>

#include "platform/log/logger.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/validators.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/content_length_enforcement.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/cache/lazy_cache.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/standard.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket_provider.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::forgix::runtime::client::defaults {

namespace {

namespace log = kelvo::platform::log;
using runtime_api::BaseClientConfigValidator;
using runtime_api::Order;
using runtime_api::RuntimeComponentsBuilder;
using runtime_api::SharedConfigValidator;
using runtime_api::SharedRuntimePlugin;
using runtime_api::StaticRuntimePlugin;

constexpr std::string_view kDefaultsTarget = "qiz_forgix_runtime::client::defaults";

SharedRuntimePlugin default_plugin(RuntimeComponentsBuilder components, std::optional<types::Layer> config = {}) {
  auto plugin = std::make_shared<StaticRuntimePlugin>();
  plugin->with_order(Order::Defaults).with_runtime_components(std::move(components));
  if (config) plugin->with_config(std::move(*config).freeze());
  return SharedRuntimePlugin(std::move(plugin));
}

SharedConfigValidator validator(BaseClientConfigValidator::Check check) {
  return SharedConfigValidator::make<BaseClientConfigValidator>(check);
}

SharedRuntimePlugin http_client_plugin(BehaviorVersion version, kelvo::platform::async::BlockingPool* pool) {
  if (version < kLatestBehaviorVersion) {
    log::log_in({}, log::Level::Warn, kDefaultsTarget, {{"behavior_version", debug_text(version)}},
                "this behavior version selects the legacy HTTP client, which this build does not include; the "
                "default HTTPS client is used instead. Set the behavior version to V2026_01_12 to stop this warning");
  }
  http_client::ConnectorBuilder connectors;
  connectors.blocking_pool = pool;
  RuntimeComponentsBuilder components("default_http_client_plugin");
  components.with_http_client(runtime_api::SharedHttpClient(
      std::make_shared<const http_client::DefaultHttpClient>(static_cast<unsigned>(version), connectors)));
  return default_plugin(std::move(components));
}

SharedRuntimePlugin identity_cache_plugin() {
  auto cache = identity::cache::LazyCache::Builder().build();
  if (!cache) types::fatal("the lazy identity cache's defaults are valid");
  RuntimeComponentsBuilder components("default_identity_cache_plugin");
  components.with_identity_cache(
      runtime_api::SharedIdentityCache(std::make_shared<const identity::cache::LazyCache>(std::move(*cache))));
  return default_plugin(std::move(components));
}

SharedRuntimePlugin retry_config_plugin(const DefaultPluginParams& params) {
  const retries::RetryPartition& partition = *params.retry_partition();
  RuntimeComponentsBuilder components("default_retry_config_plugin");
  components.with_config_validator(validator(validate_retry_config))
      .with_retry_strategy(runtime_api::SharedRetryStrategy::make<retries::strategy::StandardRetryStrategy>())
      .with_interceptor(
          runtime_api::SharedInterceptor::permanent(std::make_shared<const retries::TokenBucketProvider>(partition)));
  runtime_api::RetryConfig retry;
  retry.max_attempts = params.is_service_client() && params.behavior_version() == BehaviorVersion::V2026_01_12 ? 3 : 1;
  types::Layer config("default_retry_config");
  config.store_put(retry);
  config.store_put(partition);
  return default_plugin(std::move(components), std::move(config));
}

SharedRuntimePlugin sleep_impl_plugin() {
  RuntimeComponentsBuilder components("default_sleep_impl_plugin");
  components.with_sleep_impl(async::SharedAsyncSleep::make<async::RuntimeSleep>());
  return default_plugin(std::move(components));
}

SharedRuntimePlugin time_source_plugin() {
  RuntimeComponentsBuilder components("default_time_source_plugin");
  components.with_time_source(async::SharedTimeSource::make<async::SystemTimeSource>());
  return default_plugin(std::move(components));
}

SharedRuntimePlugin timeout_config_plugin(BehaviorVersion version) {
  RuntimeComponentsBuilder components("default_timeout_config_plugin");
  components.with_config_validator(validator(validate_timeout_config));
  runtime_api::TimeoutConfig timeouts = runtime_api::TimeoutConfig::disabled();
  if (version >= BehaviorVersion::V2026_01_12) {
    timeouts = {};
    timeouts.connect_timeout = runtime_api::TimeoutSetting::set({3, 100'000'000});
  }
  types::Layer config("default_timeout_config");
  config.store_put(timeouts);
  return default_plugin(std::move(components), std::move(config));
}

SharedRuntimePlugin stalled_stream_protection_plugin(BehaviorVersion version) {
  RuntimeComponentsBuilder components("default_stalled_stream_protection_config_plugin");
  components.with_config_validator(validator(validate_stalled_stream_protection_config));
  runtime_api::StalledStreamProtectionConfig protection;
  protection.upload_enabled = version != BehaviorVersion::V2023_11_09;
  types::Layer config("default_stalled_stream_protection_config");
  config.store_put(protection);
  return default_plugin(std::move(components), std::move(config));
}

}  // namespace

std::vector<SharedRuntimePlugin> default_plugins(DefaultPluginParams params) {
  if (!params.retry_partition()) types::fatal("retry partition name is required");
  const BehaviorVersion version = params.behavior_version();
  return {
      http_client_plugin(version, params.blocking_pool()),
      identity_cache_plugin(),
      retry_config_plugin(params),
      sleep_impl_plugin(),
      time_source_plugin(),
      timeout_config_plugin(version),
      SharedRuntimePlugin::make<http::body::EnforceContentLengthRuntimePlugin>(),
      stalled_stream_protection_plugin(version),
  };
}

}  // namespace qiz::forgix::runtime::client::defaults
