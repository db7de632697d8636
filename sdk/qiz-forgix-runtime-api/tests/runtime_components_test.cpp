#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_action.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugins.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"

namespace qiz::forgix::runtime_api {
namespace {

struct NamedStrategy final : testing::NoRetries {
  explicit NamedStrategy(std::string name) : name(std::move(name)) {}
  std::string debug() const override { return name; }
  std::string name;
};

struct NamedInterceptor final : Intercept {
  explicit NamedInterceptor(std::string label) : label(std::move(label)) {}
  std::string debug() const override { return label; }
  std::string_view name() const override { return label; }
  std::string label;
};

struct NoSigner final : Sign {
  std::string debug() const override { return "NoSigner"; }
  std::expected<void, types::BoxError> sign_http_request(HttpRequest&, const Identity&, AuthSchemeEndpointConfig,
                                                         const RuntimeComponents&,
                                                         const types::ConfigBag&) const override {
    return {};
  }
};

struct NamedScheme final : AuthScheme {
  NamedScheme(std::string id, std::string name) : id(std::move(id)), name(std::move(name)) {}
  std::string debug() const override { return name; }
  AuthSchemeId scheme_id() const override { return {id}; }
  std::optional<SharedIdentityResolver> identity_resolver(const RuntimeComponents&) const override {
    return std::nullopt;
  }
  const Sign& signer() const override { return signer_; }
  std::string id, name;
  NoSigner signer_;
};

struct Region {
  std::string name;
};

SharedRetryStrategy strategy(std::string name) { return SharedRetryStrategy::make<NamedStrategy>(std::move(name)); }
SharedInterceptor interceptor(std::string name) { return SharedInterceptor::make<NamedInterceptor>(std::move(name)); }
SharedAuthScheme scheme(std::string id, std::string name) {
  return SharedAuthScheme::make<NamedScheme>(std::move(id), std::move(name));
}

std::string interceptor_names(const RuntimeComponentsBuilder& builder) {
  std::string names;
  for (const auto& entry : builder.interceptors()) names += entry.value->debug();
  return names;
}

struct ComponentCase {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

TEST(ForgixRuntimeComponents, MergingAndPlugins) {
  const ComponentCase cases[] = {
      {"merged-in retry strategy shows its origin",
       [] {
         RuntimeComponentsBuilder receiver("receiver");
         receiver.with_retry_strategy(strategy("old"));
         RuntimeComponentsBuilder other("other");
         other.with_retry_strategy(strategy("new"));
         return debug_text(*receiver.merge_from(other).retry_strategy());
       },
       "Tracked { _origin: \"other\", value: SharedRetryStrategy(new) }"},
      {"a builder without a retry strategy keeps the receiver's",
       [] {
         RuntimeComponentsBuilder receiver("receiver");
         receiver.with_retry_strategy(strategy("kept"));
         return debug_text(*receiver.merge_from(RuntimeComponentsBuilder("other")).retry_strategy());
       },
       "Tracked { _origin: \"receiver\", value: SharedRetryStrategy(kept) }"},
      {"auth schemes under one id: the argument's wins, others remain",
       [] {
         RuntimeComponentsBuilder receiver("receiver");
         receiver.with_auth_scheme(scheme("sigv4", "mine")).with_auth_scheme(scheme("bearer", "token"));
         RuntimeComponentsBuilder other("other");
         other.with_auth_scheme(scheme("sigv4", "theirs")).with_auth_scheme(scheme("anon", "none"));
         std::string out;
         for (const auto& [id, entry] : *receiver.merge_from(other).auth_schemes()) {
           out += id.scheme_id + "=" + entry.value->debug() + "@" + std::string(entry.origin) + " ";
         }
         return out;
       },
       "anon=none@other bearer=token@receiver sigv4=theirs@other "},
      {"interceptors A, B then C",
       [] {
         RuntimeComponentsBuilder receiver("receiver");
         receiver.with_interceptor(interceptor("A")).with_interceptor(interceptor("B"));
         RuntimeComponentsBuilder other("other");
         other.with_interceptor(interceptor("C"));
         return interceptor_names(receiver.merge_from(other));
       },
       "ABC"},
      {"a component-less static plugin answers the empty builder, which merges as a no-op",
       [] {
         const StaticRuntimePlugin plugin;
         RuntimeComponentsBuilder receiver("receiver");
         receiver.with_retry_strategy(strategy("kept")).with_interceptor(interceptor("A"));
         const std::string before = debug_text(receiver);
         const auto answer = plugin.runtime_components(receiver);
         const bool unchanged = debug_text(receiver.merge_from(*answer)) == before;
         return std::string(answer->builder_name()) + (unchanged ? " unchanged" : " changed");
       },
       "empty unchanged"},
      {"an order-less plugin counts as Overrides",
       [] {
         RuntimePlugins plugins;
         auto unordered = std::make_shared<StaticRuntimePlugin>();
         auto defaults = std::make_shared<StaticRuntimePlugin>();
         defaults->with_order(Order::Defaults);
         auto nested = std::make_shared<StaticRuntimePlugin>();
         nested->with_order(Order::NestedComponents);
         plugins.with_client_plugin(SharedRuntimePlugin(nested))
             .with_client_plugin(SharedRuntimePlugin(unordered))
             .with_client_plugin(SharedRuntimePlugin(defaults));
         std::string out;
         for (const auto& plugin : plugins.client_plugins()) out += debug_text(plugin->order()) + " ";
         return out;
       },
       "Defaults Overrides NestedComponents "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
}

TEST(ForgixRuntimeComponents, ClientPluginsApplyInOrderSoTheLaterWins) {
  kelvo::platform::testing::LogCapture log;
  RuntimePlugins plugins;
  for (const char* name : {"first", "second"}) {
    types::Layer layer(name);
    layer.store_put(Region{name});
    RuntimeComponentsBuilder components(name);
    components.with_interceptor(interceptor(name));
    auto plugin = std::make_shared<StaticRuntimePlugin>();
    plugin->with_config(std::move(layer).freeze()).with_runtime_components(std::move(components));
    plugins.with_client_plugin(SharedRuntimePlugin(plugin));
  }
  types::ConfigBag bag;
  const RuntimeComponentsBuilder builder = plugins.apply_client_configuration(bag);
  EXPECT_EQ(bag.load<Region>()->name, "second");
  EXPECT_EQ(builder.builder_name(), "apply_client_configuration");
  EXPECT_EQ(interceptor_names(builder), "firstsecond");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kelvo::platform::log::Level::Trace);
  EXPECT_EQ(lines[0].target, "qiz_forgix_runtime_api::client::runtime_plugin");
  EXPECT_EQ(lines[0].message, "applying client runtime plugins");
}

TEST(ForgixRuntimeComponents, RetryActionTexts) {
  const std::pair<RetryAction, std::string> cases[] = {
      {RetryAction::retry_indicated({RetryErrorKind::ThrottlingError, std::nullopt}), "retry throttling error"},
      {RetryAction::retry_indicated({RetryErrorKind::ServerError, types::Duration::from_millis(1500)}),
       "retry server error after 1.5s"},
      {RetryAction::retry_indicated({RetryErrorKind::TransientError, std::nullopt}), "retry transient error"},
      {RetryAction::retry_indicated({RetryErrorKind::ClientError, std::nullopt}), "retry client error"},
      {RetryAction::no_action_indicated(), "no action indicated"},
      {RetryAction::retry_forbidden(), "retry forbidden"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(action.to_string(), text);
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
