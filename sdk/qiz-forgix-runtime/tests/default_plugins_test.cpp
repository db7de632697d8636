#include "sdk/qiz-forgix-runtime/client/defaults/default_plugins.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/config_checks.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-runtime-api/stalled_stream_protection_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/config_merge.hpp"
#include "sdk/qiz-forgix-runtime/client/defaults/validators.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"

namespace qiz::forgix::runtime::client::defaults {
namespace {

using runtime_api::RetryConfig;
using runtime_api::RuntimeComponentsBuilder;
using runtime_api::StalledStreamProtectionConfig;
using runtime_api::TimeoutConfig;
using runtime_api::TimeoutSetting;
using types::Duration;

// The defaults applied as a client's plugins: the bag they fill and the
// builder they fold into.
struct AppliedDefaults {
  explicit AppliedDefaults(DefaultPluginParams params) {
    runtime_api::RuntimePlugins plugins;
    for (auto& plugin : default_plugins(std::move(params))) plugins.with_client_plugin(std::move(plugin));
    components = plugins.apply_client_configuration(bag);
  }
  types::ConfigBag bag;
  RuntimeComponentsBuilder components{"unset"};
};

TEST(ForgixDefaultPlugins, SettingsFollowTheBehaviorVersionAndClientKind) {
  using BV = BehaviorVersion;
  struct Case {
    std::optional<BV> version;
    bool service_client;
    std::uint32_t max_attempts;
    bool connect_3_1s;  // else every timeout Disabled
    bool upload_protected;
    bool legacy_warning;
  };
  const Case cases[] = {
      {std::nullopt, true, 3, true, true, false},      {std::nullopt, false, 1, true, true, false},
      {BV::V2026_01_12, true, 3, true, true, false},   {BV::V2026_01_12, false, 1, true, true, false},
      {BV::V2025_08_07, true, 1, false, true, true},   {BV::V2025_01_17, false, 1, false, true, true},
      {BV::V2024_03_28, true, 1, false, true, true},   {BV::V2023_11_09, true, 1, false, false, true},
      {BV::V2023_11_09, false, 1, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.version ? debug_text(*c.version) : std::string("no version")) +
                 (c.service_client ? " service client" : " other client"));
    const kelvo::platform::testing::LogCapture logs;
    DefaultPluginParams params;
    params.with_retry_partition_name("defaults-test").with_is_service_client(c.service_client);
    if (c.version) params.with_behavior_version(*c.version);
    const AppliedDefaults applied(std::move(params));

    const auto* retry = applied.bag.load<RetryConfig>();
    ASSERT_NE(retry, nullptr);
    RetryConfig expected_retry;
    expected_retry.max_attempts = c.max_attempts;
    EXPECT_EQ(*retry, expected_retry);

    const auto* timeouts = applied.bag.load<TimeoutConfig>();
    ASSERT_NE(timeouts, nullptr);
    TimeoutConfig expected_timeouts = TimeoutConfig::disabled();
    if (c.connect_3_1s) {
      expected_timeouts = TimeoutConfig{};
      expected_timeouts.connect_timeout = TimeoutSetting::set({3, 100'000'000});
    }
    EXPECT_EQ(*timeouts, expected_timeouts);

    const auto* protection = applied.bag.load<StalledStreamProtectionConfig>();
    ASSERT_NE(protection, nullptr);
    EXPECT_EQ(*protection, (StalledStreamProtectionConfig{c.upload_protected, true, Duration::from_secs(5)}));

    bool warned = false;
    for (const auto& line : logs.lines()) {
      if (line.level == kelvo::platform::log::Level::Warn && line.target == "qiz_forgix_runtime::client::defaults" &&
          line.message.find("legacy HTTP client") != std::string::npos && !line.fields.empty() &&
          line.fields.front().name == "behavior_version") {
        warned = true;
      }
    }
    EXPECT_EQ(warned, c.legacy_warning);
  }
}

TEST(ForgixDefaultPlugins, EightPluginsInOrderWithTheirNamesAndOrders) {
  DefaultPluginParams params;
  params.with_retry_partition_name(std::string("owned-name"));
  const auto plugins = default_plugins(std::move(params));
  const RuntimeComponentsBuilder current("current");
  std::vector<std::string> described;
  for (const auto& plugin : plugins) {
    described.push_back(std::string(plugin->runtime_components(current)->builder_name()) + " " +
                        runtime_api::debug_text(plugin->order()));
  }
  EXPECT_EQ(described, (std::vector<std::string>{
                           "default_http_client_plugin Defaults",
                           "default_identity_cache_plugin Defaults",
                           "default_retry_config_plugin Defaults",
                           "default_sleep_impl_plugin Defaults",
                           "default_time_source_plugin Defaults",
                           "default_timeout_config_plugin Defaults",
                           "EnforceContentLength Overrides",
                           "default_stalled_stream_protection_config_plugin Defaults",
                       }));
  EXPECT_EQ(plugins[6]->debug(), "EnforceContentLengthRuntimePlugin");
  std::vector<std::string> layers;
  for (const auto& plugin : plugins) {
    if (auto layer = plugin->config()) layers.push_back(std::string(layer->layer().name()));
  }
  EXPECT_EQ(layers, (std::vector<std::string>{"default_retry_config", "default_timeout_config",
                                              "default_stalled_stream_protection_config"}));

  // Applied, they store the partition and give every component.
  const AppliedDefaults applied(std::move(DefaultPluginParams().with_retry_partition_name("partition-in-bag")));
  ASSERT_NE(applied.bag.load<retries::RetryPartition>(), nullptr);
  EXPECT_EQ(applied.bag.load<retries::RetryPartition>()->name(), "partition-in-bag");
  EXPECT_TRUE(applied.components.sleep_impl());
  EXPECT_TRUE(applied.components.time_source());
  EXPECT_TRUE(applied.components.identity_cache());
  EXPECT_TRUE(applied.components.http_client());
  ASSERT_TRUE(applied.components.retry_strategy());
  EXPECT_EQ(applied.components.retry_strategy()->value->debug(),
            "StandardRetryStrategy { retry_permit: Mutex { data: None } }");
  EXPECT_EQ(applied.components.config_validators().size(), 3u);
  ASSERT_EQ(applied.components.interceptors().size(), 2u);
  for (const auto& interceptor : applied.components.interceptors()) {
    EXPECT_NE(debug_text(interceptor.value).find("permanent: true"), std::string::npos);
  }
  EXPECT_EQ(applied.components.interceptors()[0].value->name(), "TokenBucketProvider");
  EXPECT_EQ(applied.components.interceptors()[0].value.hooks(),
            runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop));
  EXPECT_EQ(applied.components.interceptors()[1].value->name(), "EnforceContentLength");
}

TEST(ForgixDefaultPlugins, ValidatorsRefuseWithTheirExactTexts) {
  using Validate =
      std::function<runtime_api::ValidationResult(const RuntimeComponentsBuilder&, const types::ConfigBag&)>;
  struct Case {
    const char* name;
    Validate validate;
    std::function<void(types::Layer&)> store;
    bool sleep;
    bool time_source;
    const char* message;  // none: passes
  };
  RetryConfig three_attempts;
  three_attempts.max_attempts = 3;
  TimeoutConfig with_timeout;
  with_timeout.operation_timeout = TimeoutSetting::set(Duration::from_secs(1));
  const StalledStreamProtectionConfig enabled{false, true, Duration::from_secs(5)};
  const StalledStreamProtectionConfig disabled{false, false, Duration::from_secs(5)};
  const Case cases[] = {
      {"retry none", validate_retry_config, [](types::Layer&) {}, true, true,
       "The default retry config was removed, and no other config was put in its place."},
      {"retry unset", validate_retry_config, [](types::Layer& l) { l.unset<RetryConfig>(); }, true, true,
       "The default retry config was removed, and no other config was put in its place."},
      {"retry no sleep", validate_retry_config, [&](types::Layer& l) { l.store_put(three_attempts); }, false, true,
       "An async sleep implementation is required for retry to work. Please provide a `sleep_impl` on the config, or "
       "disable timeouts."},
      {"retry with sleep", validate_retry_config, [&](types::Layer& l) { l.store_put(three_attempts); }, true, false,
       nullptr},
      {"one attempt", validate_retry_config, [](types::Layer& l) { l.store_put(RetryConfig{}); }, false, false,
       nullptr},
      {"timeout none", validate_timeout_config, [](types::Layer&) {}, true, true,
       "The default timeout config was removed, and no other config was put in its place."},
      {"timeout no sleep", validate_timeout_config, [&](types::Layer& l) { l.store_put(with_timeout); }, false, true,
       "An async sleep implementation is required for timeouts to work. Please provide a `sleep_impl` on the config, "
       "or disable timeouts."},
      {"timeouts disabled", validate_timeout_config, [](types::Layer& l) { l.store_put(TimeoutConfig::disabled()); },
       false, false, nullptr},
      {"stalled none", validate_stalled_stream_protection_config, [](types::Layer&) {}, true, true,
       "The default stalled stream protection config was removed, and no other config was put in its place."},
      {"stalled no sleep", validate_stalled_stream_protection_config, [&](types::Layer& l) { l.store_put(enabled); },
       false, true,
       "An async sleep implementation is required for stalled stream protection to work. Please provide a "
       "`sleep_impl` on the config, or disable stalled stream protection."},
      {"stalled no time source", validate_stalled_stream_protection_config,
       [&](types::Layer& l) { l.store_put(enabled); }, true, false,
       "A time source is required for stalled stream protection to work.Please provide a `time_source` on the config, "
       "or disable stalled stream protection."},
      {"stalled off", validate_stalled_stream_protection_config, [&](types::Layer& l) { l.store_put(disabled); }, false,
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::Layer layer("client");
    c.store(layer);
    types::ConfigBag bag;
    bag.push_shared_layer(std::move(layer).freeze());
    RuntimeComponentsBuilder components("client");
    if (c.sleep) components.with_sleep_impl(async::SharedAsyncSleep::make<async::RuntimeSleep>());
    if (c.time_source) components.with_time_source(async::SharedTimeSource::make<async::SystemTimeSource>());
    const auto checked = c.validate(components, bag);
    if (!c.message) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error()->display(), c.message);
    }
  }
}

TEST(ForgixDefaultPlugins, LaterUnsetOfTheTimeoutDefaultFailsTheClientCheck) {
  runtime_api::RuntimePlugins plugins;
  for (auto& plugin : default_plugins(std::move(DefaultPluginParams().with_retry_partition_name("unset-test")))) {
    plugins.with_client_plugin(std::move(plugin));
  }
  types::Layer unset("later");
  unset.unset<TimeoutConfig>();
  auto later = std::make_shared<runtime_api::StaticRuntimePlugin>();
  later->with_config(std::move(unset).freeze());
  plugins.with_client_plugin(runtime_api::SharedRuntimePlugin(std::move(later)));
  types::ConfigBag bag;
  const auto components = plugins.apply_client_configuration(bag);
  const auto checked = runtime_api::check_client_config(components, bag);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error()->display(),
            "The default timeout config was removed, and no other config was put in its place.");
  EXPECT_EQ(resolve_timeout_config(bag), TimeoutConfig::disabled());
}

// A bag whose frozen layers hold `older` then `newer` (each may be unset).
template <class T>
types::ConfigBag bag_of(std::optional<T> older, std::optional<T> newer) {
  types::ConfigBag bag;
  for (auto* value : {&older, &newer}) {
    types::Layer layer("layer");
    if (*value) {
      layer.store_put(**value);
    } else {
      layer.unset<T>();
    }
    bag.push_shared_layer(std::move(layer).freeze());
  }
  return bag;
}

TEST(ForgixDefaultPlugins, MergedTimeoutsFillUnsetSettingsOnlyWhileANewerOneIsSet) {
  TimeoutConfig connect;
  connect.connect_timeout = TimeoutSetting::set(Duration::from_secs(3));
  TimeoutConfig operation;
  operation.operation_timeout = TimeoutSetting::set(Duration::from_secs(9));
  TimeoutConfig both = connect;
  both.operation_timeout = operation.operation_timeout;

  EXPECT_EQ(resolve_timeout_config(bag_of<TimeoutConfig>(connect, operation)), both);
  EXPECT_EQ(resolve_timeout_config(bag_of<TimeoutConfig>(connect, TimeoutConfig::disabled())),
            TimeoutConfig::disabled());
  EXPECT_EQ(resolve_timeout_config(bag_of<TimeoutConfig>(std::nullopt, operation)), TimeoutConfig::disabled());
  EXPECT_EQ(resolve_timeout_config(types::ConfigBag()), TimeoutConfig::disabled());
}

TEST(ForgixDefaultPlugins, MergedRetryTakesTheNewestFieldsAndAnOlderSpec) {
  RetryConfig older;
  older.max_attempts = 7;
  older.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_1, Duration::from_millis(50), true};
  RetryConfig newer;
  newer.max_attempts = 2;
  newer.mode = runtime_api::RetryMode::Adaptive;

  RetryConfig expected = newer;
  expected.retry_spec = older.retry_spec;
  EXPECT_EQ(resolve_retry_config(bag_of<RetryConfig>(older, newer)), expected);

  // A newer spec without long polling takes the older spec's flag only.
  newer.retry_spec = runtime_api::RetrySpec{runtime_api::RetrySpecVersion::V2_0, Duration::from_millis(20), {}};
  expected = newer;
  expected.retry_spec->long_polling = true;
  EXPECT_EQ(resolve_retry_config(bag_of<RetryConfig>(older, newer)), expected);

  EXPECT_EQ(resolve_retry_config(types::ConfigBag()), RetryConfig::disabled());
  EXPECT_EQ(resolve_retry_config(bag_of<RetryConfig>(std::nullopt, std::nullopt)), RetryConfig::disabled());
}

TEST(ForgixDefaultPlugins, MetricsPluginNeedsAScopeAndDefaultsToTheSystemClock) {
  const auto refused = metrics::MetricsRuntimePluginBuilder().with_service_name("opms").build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->display(), "Scope is required for MetricsRuntimePlugin.");

  const auto built = metrics::MetricsRuntimePluginBuilder().with_scope("qiz-config").with_operation_name("get").build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->scope(), "qiz-config");
  EXPECT_EQ(built->operation(), "get");
  EXPECT_EQ(built->time_source()->debug(), "SystemTimeSource");
}

TEST(ForgixDefaultPluginsDeathTest, RetryPartitionNameIsRequired) {
  EXPECT_DEATH(default_plugins(DefaultPluginParams()), "retry partition name is required");
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::defaults
