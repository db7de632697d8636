/*
 * Checks the pieces that the OPMS client's operations have in common: which outcomes are retried,
 * what settings reach an operation, which interceptor it carries and which behavior version the
 * client is built for. Settings start in settings_with, go through OpmsCommonRuntimePlugin into a
 * frozen layer or a component builder, and are read back from a ConfigBag or from debug text. The
 * tests compare configuration, text forms and captured log lines, so they need no metadata server.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-config/opms/client/client.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/client/common_runtime_plugin.hpp"
#include "sdk/qiz-config/opms/client/retry_classifier.hpp"
#include "sdk/qiz-config/opms/client/token/token_operation.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::config::opms::client {
namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// Runs the classifier on a context with an erased input and, if a status is given, a response with
// that status. With nullopt no response is set, which is how the table expresses an attempt that
// got no answer. Returning the action's text lets the cases compare against plain strings.
std::string classified(const OpmsResponseRetryClassifier& classifier, std::optional<std::uint16_t> status) {
  runtime_api::InterceptorContext context(runtime_api::Input::erase(std::string("/latest/meta-data/mac")));
  if (status) {
    runtime_api::HttpResponse response;
    response.status = *status;
    context.set_response(std::move(response));
  }
  return classifier.classify_retry(context).to_string();
}

TEST(QizConfigOpmsClientPlugin, ServerErrorsAnd401AreRetriedAndNoAnswerOnlyWhenAsked) {
  const OpmsResponseRetryClassifier standard;
  const OpmsResponseRetryClassifier with_connect(true);
  // The statuses sit on the edges of the rule: 499 is left alone while 500 and 599 are retried,
  // and 401 is retried while its neighbours 403 and 404 are not. The two classifiers differ in the
  // last row only, where there is no response and the flag alone decides.
  const struct {
    std::optional<std::uint16_t> status;
    const char* standard;
    const char* with_connect;
  } cases[] = {
      {200, "no action indicated", "no action indicated"},         {304, "no action indicated", "no action indicated"},
      {401, "retry server error", "retry server error"},           {403, "no action indicated", "no action indicated"},
      {404, "no action indicated", "no action indicated"},         {499, "no action indicated", "no action indicated"},
      {500, "retry server error", "retry server error"},           {599, "retry server error", "retry server error"},
      {std::nullopt, "no action indicated", "retry server error"},
  };
  for (const auto& c : cases) {
    // The row without a response is traced as 0, a number no other row uses.
    SCOPED_TRACE(c.status.value_or(0));
    EXPECT_EQ(classified(standard, c.status), c.standard);
    EXPECT_EQ(classified(with_connect, c.status), c.with_connect);
  }
  EXPECT_EQ(standard.name(), "OpmsResponseRetryClassifier");
  EXPECT_EQ(with_connect.debug(), "OpmsResponseRetryClassifier { retry_connect_timeouts: true }");
}

// Builds settings in which only the timeouts vary. The environment and file system are empty
// in-memory ones, so variables and profiles of the host cannot change a result. The value 4 for
// max_attempts is what the layer test expects to read back.
OpmsCommonSettings settings_with(runtime_api::TimeoutConfig timeouts) {
  return OpmsCommonSettings{
      .config = provider_config::ProviderConfig(
          types::Env::from_map({}),
          std::make_shared<const runtime::fs_util::MapFs>(std::map<std::string, std::string>{})),
      .endpoint_source = std::make_shared<const EndpointSource>(
          EndpointSource{EndpointSource::Explicit{*runtime_api::Uri::parse("http://127.0.0.1:1")}}),
      .mode_override = std::nullopt,
      .max_attempts = 4,
      .timeouts = timeouts,
      .retry_classifier = runtime_api::SharedRetryClassifier::make<OpmsResponseRetryClassifier>(),
      .retry_strategy = std::nullopt,
  };
}

TEST(QizConfigOpmsClientPlugin, TheCommonLayerCarriesTheClientsSettings) {
  runtime_api::TimeoutConfig timeouts;
  timeouts.connect_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(1));
  const OpmsCommonRuntimePlugin plugin(settings_with(timeouts));
  const auto layer = plugin.config();
  ASSERT_TRUE(layer);
  types::ConfigBag cfg;
  // The layer is pushed into an empty bag, so whatever the loads below find can have come from
  // this plugin only.
  cfg.push_shared_layer(*layer);
  const auto* retry = cfg.load<runtime_api::RetryConfig>();
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->max_attempts, 4u);
  // settings_with passes no backoff, so the 1 and 20 seconds are not taken from the settings; a
  // change to either value shows up here.
  EXPECT_EQ(retry->initial_backoff, types::Duration::from_secs(1));
  EXPECT_EQ(retry->max_backoff, types::Duration::from_secs(20));
  ASSERT_NE(cfg.load<runtime_api::TimeoutConfig>(), nullptr);
  EXPECT_EQ(*cfg.load<runtime_api::TimeoutConfig>(), timeouts);
  EXPECT_NE(cfg.load<runtime_api::SensitiveOutput>(), nullptr);
  const auto* agent = cfg.load<qiz::runtime::user_agent::QizUserAgent>();
  ASSERT_NE(agent, nullptr);
  EXPECT_NE(agent->header_value().find("api/opms/1.13.0"), std::string::npos) << agent->header_value();
  const std::string debug = plugin.debug();
  // rfind with position 0 matches at the start or not at all, so this is a prefix check that
  // leaves the layer's own contents open.
  EXPECT_EQ(debug.rfind("OpmsCommonRuntimePlugin { config: FrozenLayer(", 0), 0u) << debug;
  EXPECT_NE(debug.find("OpmsCommonRuntimePlugin"), std::string::npos);
}

// The client's operations share one strategy (and its retry permit), and
// each poisons the connection of an attempt that failed transiently.
TEST(QizConfigOpmsClientPlugin, BothOperationsRetryWithTheStandardStrategyAndPoisonFailedConnections) {
  // Held by shared pointer so that one instance can be inspected directly and also be handed to
  // both operations through SharedRuntimePlugin.
  const auto plugin = std::make_shared<const OpmsCommonRuntimePlugin>(settings_with({}));
  EXPECT_NE(debug_text(*plugin->runtime_components(runtime_api::RuntimeComponentsBuilder("current")))
                .find("StandardRetryStrategy"),
            std::string::npos);
  const runtime_api::SharedRuntimePlugin common(plugin);
  const auto get = build_get_operation({common});
  const auto token = token::build_token_operation(common, types::Duration::from_secs(60));
  // The list holds pointers, so the plugin sets are not copied; get and token are named locals and
  // outlive the loop.
  for (const auto* plugins : {&get.runtime_plugins(), &token.runtime_plugins()}) {
    // Each operation gets a fresh bag, so what the first one applied cannot make the second one
    // pass.
    types::ConfigBag bag;
    EXPECT_NE(debug_text(plugins->apply_operation_configuration(bag)).find("ConnectionPoisoningInterceptor"),
              std::string::npos);
  }
}

// A configuration for older SDK defaults builds the get for them: an older
// version is told it gets the newest HTTP client.
TEST(QizConfigOpmsClientPlugin, TheConfigurationsBehaviorVersionBuildsTheGet) {
  namespace defaults = qiz::forgix::runtime::client::defaults;
  const provider_config::ProviderConfig config(
      types::Env::from_map({}), std::make_shared<const runtime::fs_util::MapFs>(std::map<std::string, std::string>{}));
  const struct {
    std::optional<defaults::BehaviorVersion> version;
    std::size_t warnings;
  } cases[] = {{std::nullopt, 0}, {defaults::kLatestBehaviorVersion, 0}, {defaults::BehaviorVersion::V2025_08_07, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? debug_text(*c.version) : "none");
    // Made before build() so that it catches what the build logs, and made anew for each case so
    // that the count starts from nothing. The filter lets through warnings of the defaults module
    // only.
    kelvo::platform::testing::LogCapture capture("qiz_forgix_runtime::client::defaults=warn");
    // Without a version the configuration is passed on untouched, which has to be as quiet as
    // naming the latest version.
    ClientBuilder(c.version ? config.with_behavior_version(*c.version) : config).build();
    std::size_t warnings = 0;
    for (const auto& line : capture.lines()) {
      // Each comparison adds 0 or 1, so the sum counts the fields that name the old version: one
      // for V2025_08_07, none for the other two cases.
      for (const auto& field : line.fields)
        warnings += field.name == "behavior_version" && field.value == "BehaviorVersion(V2025_08_07)";
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
}  // namespace qiz::config::opms::client
