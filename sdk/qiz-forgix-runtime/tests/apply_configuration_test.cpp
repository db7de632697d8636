/*
 * Checks how apply_configuration turns client and operation plugins into one set of runtime
 * components plus a filled config bag. The tests build plugins with `complete_builder` and
 * `plugin`, hand them to an `Invocation`, and then inspect the returned components, the bag and
 * the context. One test reads the plugin list directly, to pin its ordering. The stub hooks,
 * validators and classifiers carry labels or counters, so a test can tell which of them ran, in
 * what order, and whose error survived. An `Invocation` keeps what a run wrote into it, so
 * separate runs use separate ones.
 */
#include "sdk/qiz-forgix-runtime/client/orchestrator/apply_configuration.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/config_checks.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/orchestrator/auth/no_auth.hpp"

namespace qiz::forgix::runtime::client::orchestrator {
namespace {

using runtime_api::Order;
using runtime_api::RuntimeComponentsBuilder;
using runtime_api::RuntimePlugins;
using runtime_api::SharedRuntimePlugin;
using runtime_api::StaticRuntimePlugin;

// Parts that apply_configuration refuses to go without. A test passes some of them to
// `complete_builder` as `left_out` to provoke the matching build error.
enum class Required { OptionResolver, EndpointResolver, AuthSchemes, IdentityCache, IdentityResolvers, RetryStrategy };

// A builder named `name` holding every required component but those in `left_out`.
RuntimeComponentsBuilder complete_builder(std::string_view name, std::vector<Required> left_out = {}) {
  namespace stub = runtime_api::testing;
  // With the default empty `left_out` the search finds nothing, so each part is wanted and the
  // builder passes the final build by itself.
  auto wanted = [&](Required r) { return std::ranges::find(left_out, r) == left_out.end(); };
  RuntimeComponentsBuilder builder(name);
  if (wanted(Required::OptionResolver)) {
    builder.with_auth_scheme_option_resolver(runtime_api::SharedAuthSchemeOptionResolver::make<stub::NoOptions>());
  }
  if (wanted(Required::EndpointResolver)) {
    builder.with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<stub::NoEndpoint>());
  }
  // The scheme and its identity resolver are separate parts. Leaving out one still registers the
  // other, so each can be reported missing on its own.
  if (wanted(Required::AuthSchemes))
    builder.with_auth_scheme(runtime_api::SharedAuthScheme::make<auth::NoAuthScheme>());
  if (wanted(Required::IdentityCache)) {
    builder.with_identity_cache(runtime_api::SharedIdentityCache::make<stub::PassThroughCache>());
  }
  if (wanted(Required::IdentityResolvers)) {
    builder.with_identity_resolver(
        {std::string(auth::kNoAuthSchemeId)},
        runtime_api::SharedIdentityResolver(std::make_shared<const auth::NoAuthIdentityResolver>()));
  }
  if (wanted(Required::RetryStrategy))
    builder.with_retry_strategy(runtime_api::SharedRetryStrategy::make<stub::NoRetries>());
  return builder;
}

// Wraps a builder in a plugin. Without `order` the plugin keeps the default of
// StaticRuntimePlugin, which the ordering test below relies on being the same rank as
// Order::Overrides. Without `config` it brings no layer of its own.
SharedRuntimePlugin plugin(RuntimeComponentsBuilder components, std::optional<Order> order = std::nullopt,
                           std::optional<types::Layer> config = std::nullopt) {
  auto made = std::make_shared<StaticRuntimePlugin>();
  made->with_runtime_components(std::move(components));
  if (order) made->with_order(*order);
  // The layer is frozen on the way in, so a test must finish its store_put calls before it hands
  // the layer over.
  if (config) made->with_config(std::move(*config).freeze());
  return SharedRuntimePlugin(std::move(made));
}

// One invocation's context and bag.
struct Invocation {
  // Runs on the members rather than on locals, so that a test can look at the bag and the context
  // after the call, also when the call fails.
  std::expected<std::shared_ptr<const runtime_api::RuntimeComponents>, types::BoxError> apply(
      const RuntimePlugins& plugins) {
    return apply_configuration(context, bag, plugins);
  }
  // The erased 0 only fills the place of an operation input. The hook used in these tests ignores
  // its input view.
  runtime_api::InterceptorContext context{runtime_api::Input::erase(0)};
  types::ConfigBag bag;
};

// Fails in read_before_execution with its label in the message, so a test can tell whose error was
// kept. Such a failure is recorded in the context and does not make apply_configuration fail,
// which is why CountingPlugin can also use it as a plain interceptor to be counted.
struct FailingReadBeforeExecution final : runtime_api::Intercept {
  explicit FailingReadBeforeExecution(std::string label) : label(std::move(label)) {}
  std::string debug() const override { return label; }
  std::string_view name() const override { return label; }
  runtime_api::HookResult read_before_execution(runtime_api::ReadInputView, Bag&) const override {
    return std::unexpected(types::box_error(kelvo::platform::Error(label + " refused")));
  }
  std::string label;
};

// A value to store in a plugin's layer. Loading it from the bag shows that the layer was applied,
// and `from` tells which layer or which call supplied it.
struct Marker {
  std::string from;
};

// Plugins are sorted by order when added, and the sort must be stable. Added as overrides-1,
// nested, overrides-2, defaults-1, defaults-2, they come out with the defaults first, then the
// overrides, then nested, and within each rank the earlier one stays ahead.
TEST(ForgixApplyConfiguration, PluginsOfEqualOrderKeepTheirInsertionOrder) {
  RuntimePlugins plugins;
  // "overrides-1" is given no order. It must still land ahead of "overrides-2", which states
  // Order::Overrides, so this also pins the default rank.
  plugins.with_client_plugin(plugin(RuntimeComponentsBuilder("overrides-1")))
      .with_client_plugin(plugin(RuntimeComponentsBuilder("nested"), Order::NestedComponents))
      .with_client_plugin(plugin(RuntimeComponentsBuilder("overrides-2"), Order::Overrides))
      .with_client_plugin(plugin(RuntimeComponentsBuilder("defaults-1"), Order::Defaults))
      .with_client_plugin(plugin(RuntimeComponentsBuilder("defaults-2"), Order::Defaults));
  std::vector<std::string_view> names;
  // runtime_components wants the components gathered so far as its argument. The names read back
  // are those of the plugins' own builders, so "current" must not turn up among them.
  const RuntimeComponentsBuilder current("current");
  for (const auto& p : plugins.client_plugins()) names.push_back(p->runtime_components(current)->builder_name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"defaults-1", "defaults-2", "overrides-1", "overrides-2", "nested"}));
}

// Only the first missing component is reported, by a fixed order of checks and not by the order in
// which parts were left out.
TEST(ForgixApplyConfiguration, MissingRequiredComponentsAreNamedInTableOrder) {
  struct Case {
    std::vector<Required> left_out;
    const char* message;
  };
  // Five of the six cases leave out the retry strategy together with one other part, and the
  // message names the other part, so the retry strategy is checked last. The final case leaves out
  // nothing else and so gets the retry strategy's own message.
  const Case cases[] = {
      {{Required::RetryStrategy, Required::OptionResolver},
       "the `auth_scheme_option_resolver` runtime component is required"},
      {{Required::RetryStrategy, Required::EndpointResolver}, "the `endpoint_resolver` runtime component is required"},
      {{Required::RetryStrategy, Required::AuthSchemes}, "at least one `auth_schemes` runtime component is required"},
      {{Required::RetryStrategy, Required::IdentityCache}, "the `identity_cache` runtime component is required"},
      {{Required::RetryStrategy, Required::IdentityResolvers},
       "at least one `identity_resolvers` runtime component is required"},
      {{Required::RetryStrategy}, "the `retry_strategy` runtime component is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RuntimePlugins plugins;
    plugins.with_client_plugin(plugin(complete_builder("client", c.left_out)));
    Invocation invocation;
    auto built = invocation.apply(plugins);
    ASSERT_FALSE(built);
    // The display form is the bare message, while the debug form wraps the same text in
    // "BuildError(...)". Both are pinned, as either may end up in logs.
    EXPECT_EQ(built.error()->display(), c.message);
    EXPECT_EQ(built.error()->debug(), std::string("BuildError(") + c.message + ")");
  }
}

// The client hook fails before the operation plugins are applied. The run must go on regardless,
// and when the operation hook fails too, its error takes the place of the earlier one in the
// context.
TEST(ForgixApplyConfiguration, FailingClientReadBeforeExecutionDoesNotStopTheOperationPlugins) {
  // Must exist before apply runs, since the checks at the end look for lines logged during that
  // call.
  const kelvo::platform::testing::LogCapture logs;
  RuntimeComponentsBuilder client = complete_builder("client");
  client.with_interceptor(runtime_api::SharedInterceptor::make<FailingReadBeforeExecution>("ClientHook"));
  RuntimeComponentsBuilder operation("operation");
  operation.with_interceptor(runtime_api::SharedInterceptor::make<FailingReadBeforeExecution>("OperationHook"));
  types::Layer operation_layer("operation");
  // Only the operation layer holds a Marker, so finding one in the bag proves that the operation
  // plugins were applied after the client hook had failed.
  operation_layer.store_put(Marker{"operation"});
  RuntimePlugins plugins;
  plugins.with_client_plugin(plugin(std::move(client)))
      .with_operation_plugin(plugin(std::move(operation), std::nullopt, std::move(operation_layer)));

  Invocation invocation;
  auto built = invocation.apply(plugins);
  ASSERT_TRUE(built);
  // One interceptor from each plugin: a failing hook does not remove its interceptor from the
  // merged components.
  EXPECT_EQ((*built)->interceptors().size(), 2u);
  ASSERT_NE(invocation.bag.load<Marker>(), nullptr);
  EXPECT_TRUE(invocation.context.is_failed());
  // The context holds a single error, and the later one wins. ClientHook's error is then found
  // only in the log, which the loop below searches.
  EXPECT_NE(debug_text(invocation.context.output_or_error()->error()).find("OperationHook"), std::string::npos);

  bool replaced = false;
  for (const auto& line : logs.lines()) {
    // The prefix and the label are matched separately, so the test does not depend on how the
    // discarded error is formatted between them. The level matters too: losing an error must be
    // logged as an error.
    if (line.level == kelvo::platform::log::Level::Error &&
        line.message.starts_with("orchestrator context received an error but one was already present; Throwing away "
                                 "previous error: ") &&
        line.message.find("ClientHook") != std::string::npos) {
      replaced = true;
    }
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(logs.contains("encountered orchestrator error; continuing"));
}

// A classifier that never asks for a retry. Only its priority and its label matter, the label
// being what the test reads back through debug().
struct Prioritised final : runtime_api::RetryClassifier {
  explicit Prioritised(runtime_api::RetryClassifierPriority priority, std::string label)
      : priority_(priority), label(std::move(label)) {}
  std::string debug() const override { return label; }
  runtime_api::RetryAction classify_retry(const runtime_api::InterceptorContext&) const override {
    return runtime_api::RetryAction::no_action_indicated();
  }
  std::string_view name() const override { return label; }
  runtime_api::RetryClassifierPriority priority() const override { return priority_; }
  runtime_api::RetryClassifierPriority priority_;
  std::string label;
};

// Classifiers of client and operation are merged and sorted by ascending priority. Added as 20,
// 0-first, 10, -5, 0-second, they come out as -5, 0-first, 0-second, 10, 20. The two with equal
// priority keep client before operation, which an unstable sort could swap.
TEST(ForgixApplyConfiguration, RetryClassifiersAreOrderedStablyByPriority) {
  using runtime_api::RetryClassifierPriority;
  using runtime_api::SharedRetryClassifier;
  RuntimeComponentsBuilder client = complete_builder("client");
  client.with_retry_classifier(
      SharedRetryClassifier::make<Prioritised>(RetryClassifierPriority::transient_error_classifier(), "20"));
  client.with_retry_classifier(
      SharedRetryClassifier::make<Prioritised>(RetryClassifierPriority::http_status_code_classifier(), "0-first"));
  RuntimeComponentsBuilder operation("operation");
  operation.with_retry_classifier(
      SharedRetryClassifier::make<Prioritised>(RetryClassifierPriority::modeled_as_retryable_classifier(), "10"));
  operation.with_retry_classifier(SharedRetryClassifier::make<Prioritised>(RetryClassifierPriority::custom(-5), "-5"));
  // custom(0) ties with the built-in HTTP status code priority given to "0-first" above. This pair
  // is what tests the stability of the sort.
  operation.with_retry_classifier(
      SharedRetryClassifier::make<Prioritised>(RetryClassifierPriority::custom(0), "0-second"));
  RuntimePlugins plugins;
  plugins.with_client_plugin(plugin(std::move(client))).with_operation_plugin(plugin(std::move(operation)));

  Invocation invocation;
  auto built = invocation.apply(plugins);
  ASSERT_TRUE(built);
  std::vector<std::string> order;
  for (const auto& classifier : (*built)->retry_classifiers()) order.push_back(classifier->debug());
  EXPECT_EQ(order, (std::vector<std::string>{"-5", "0-first", "0-second", "10", "20"}));
}

// Kept at namespace scope because the check is passed as a plain function, which has no object to
// count in. The test sets it back to zero first, so it does not depend on earlier runs in the same
// process.
std::atomic<int> plain_check_runs{0};

runtime_api::ValidationResult counting_check(const RuntimeComponentsBuilder&, const types::ConfigBag&) {
  ++plain_check_runs;
  return {};
}

// Overrides only the final check, the one made against the built components, so its error can come
// only from there.
struct OperationRefuser final : runtime_api::ConfigValidator {
  std::string debug() const override { return "OperationRefuser"; }
  runtime_api::ValidationResult validate_final_config(const runtime_api::RuntimeComponents&,
                                                      const types::ConfigBag&) const override {
    return std::unexpected(types::box_error(kelvo::platform::Error("operation refused")));
  }
};

// A validator made from a plain function takes part in check_client_config but not in
// apply_configuration. A validator object that overrides validate_final_config does take part in
// the latter, and can stop it.
TEST(ForgixApplyConfiguration, PlainCheckFunctionsRunOnlyInTheClientCheck) {
  plain_check_runs = 0;
  RuntimeComponentsBuilder client = complete_builder("client");
  client.with_config_validator(
      runtime_api::SharedConfigValidator::make<runtime_api::BaseClientConfigValidator>(counting_check));
  RuntimePlugins plugins;
  // `client` is copied and not moved here, because check_client_config needs the same builder
  // again below.
  plugins.with_client_plugin(plugin(client));

  Invocation invocation;
  ASSERT_TRUE(invocation.apply(plugins));
  EXPECT_EQ(plain_check_runs, 0);
  EXPECT_TRUE(runtime_api::check_client_config(client, invocation.bag));
  EXPECT_EQ(plain_check_runs, 1);

  // A validator object's operation check runs, and its error comes back unchanged.
  RuntimeComponentsBuilder refusing("refusing");
  refusing.with_config_validator(runtime_api::SharedConfigValidator::make<OperationRefuser>());
  // Added to the same plugin set, so the second run holds the counting check as well as the
  // refuser. The count must still be 1 at the end.
  plugins.with_operation_plugin(plugin(std::move(refusing)));
  Invocation refused;
  auto built = refused.apply(plugins);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error()->display(), "operation refused");
  EXPECT_EQ(plain_check_runs, 1);
}

// Timeouts set in different layers are merged field by field, not replaced as a whole. The
// client's 3100 ms connect timeout and the operation's 5 s operation timeout both survive, shown
// as 3.1s and 5s, and the two fields nobody set stay Unset.
TEST(ForgixApplyConfiguration, OwnLayerHoldsTheResolvedTimeoutAndRetrySettings) {
  using runtime_api::TimeoutConfig;
  using runtime_api::TimeoutSetting;
  TimeoutConfig client_timeouts;
  client_timeouts.connect_timeout = TimeoutSetting::set(types::Duration::from_millis(3100));
  types::Layer client_layer("client");
  client_layer.store_put(client_timeouts);
  TimeoutConfig operation_timeouts;
  operation_timeouts.operation_timeout = TimeoutSetting::set(types::Duration::from_secs(5));
  types::Layer operation_layer("operation");
  operation_layer.store_put(operation_timeouts);
  RuntimePlugins plugins;
  plugins.with_client_plugin(plugin(complete_builder("client"), std::nullopt, std::move(client_layer)))
      .with_operation_plugin(plugin(RuntimeComponentsBuilder("operation"), std::nullopt, std::move(operation_layer)));

  Invocation invocation;
  ASSERT_TRUE(invocation.apply(plugins));
  // The bag's own mutable layer, as opposed to the frozen layers of the plugins. The resolved
  // settings are written here, so later reads need not merge the layers again.
  const types::Layer& own = invocation.bag.interceptor_state();
  // Exactly the two resolved settings and nothing else. Storing a further value in this layer
  // during apply_configuration would break this count.
  EXPECT_EQ(own.size(), 2u);
  ASSERT_NE(own.load<TimeoutConfig>(), nullptr);
  EXPECT_EQ(debug_text(*own.load<TimeoutConfig>()),
            "TimeoutConfig { connect_timeout: Set(3.1s), read_timeout: Unset, operation_timeout: Set(5s), "
            "operation_attempt_timeout: Unset }");
  ASSERT_NE(own.load<runtime_api::RetryConfig>(), nullptr);
  // Neither plugin stores a RetryConfig, so the resolved value is the disabled one and not an
  // absent entry.
  EXPECT_EQ(*own.load<runtime_api::RetryConfig>(), runtime_api::RetryConfig::disabled());
}

// Layers made afresh on each call, and components that are fixed or not.
class CountingPlugin final : public runtime_api::RuntimePlugin {
 public:
  explicit CountingPlugin(bool fixed) : fixed_(fixed) {}
  std::string debug() const override { return "CountingPlugin"; }
  std::optional<types::FrozenLayer> config() const override {
    types::Layer layer("counting");
    // Counts from 1, so the first call yields "1" and the second "2". The test reads these numbers
    // to see that each run asked for a new layer.
    layer.store_put(Marker{std::to_string(++layers_)});
    return std::move(layer).freeze();
  }
  // Not fixed: one more interceptor on every call.
  std::shared_ptr<const RuntimeComponentsBuilder> runtime_components(const RuntimeComponentsBuilder&) const override {
    auto builder = std::make_shared<RuntimeComponentsBuilder>(complete_builder("counting"));
    // When fixed, the answer is the same on each call, which is what fixed_components promises.
    // When not fixed, the first call gives one interceptor and the second gives two, so a wrongly
    // reused result would show.
    const int interceptors = fixed_ ? 1 : ++components_;
    for (int i = 0; i < interceptors; ++i) {
      builder->with_interceptor(runtime_api::SharedInterceptor::make<FailingReadBeforeExecution>("counted"));
    }
    return builder;
  }
  bool fixed_components() const override { return fixed_; }

 private:
  bool fixed_;
  // The counters are mutable because the plugin interface is const, and atomic so that counting
  // stays correct if calls ever overlap.
  mutable std::atomic<int> layers_{0};
  mutable std::atomic<int> components_{0};
};

// Merged components may be kept between runs only when the plugin declares them fixed. Its config
// layer is asked for anew in both cases.
TEST(ForgixApplyConfiguration, MergedComponentsAreSharedOnlyWhenFixedAndLayersAreNever) {
  for (const bool fixed : {true, false}) {
    SCOPED_TRACE(fixed ? "fixed" : "not fixed");
    RuntimePlugins plugins;
    plugins.with_client_plugin(SharedRuntimePlugin::make<CountingPlugin>(fixed));
    Invocation first;
    // Both invocations use the same `plugins`, since any sharing happens between runs over one
    // plugin set.
    Invocation second;
    auto built_first = first.apply(plugins);
    auto built_second = second.apply(plugins);
    ASSERT_TRUE(built_first);
    ASSERT_TRUE(built_second);
    ASSERT_NE(first.bag.load<Marker>(), nullptr);
    ASSERT_NE(second.bag.load<Marker>(), nullptr);
    EXPECT_EQ(first.bag.load<Marker>()->from, "1");
    EXPECT_EQ(second.bag.load<Marker>()->from, "2");
    // Compares the addresses of the built components: one shared object when fixed, two separate
    // ones otherwise.
    EXPECT_EQ(built_first->get() == built_second->get(), fixed);
    // Two interceptors on the second unfixed run also show that the first run asked the plugin
    // just once. A further call would have pushed the counter to three.
    EXPECT_EQ((*built_second)->interceptors().size(), fixed ? 1u : 2u);
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::orchestrator
