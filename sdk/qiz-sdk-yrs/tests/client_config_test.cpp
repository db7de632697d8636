// The file-system client's configuration: what its settings put in an
// operation's bag, where plugins land, and the feature trackers.
#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"
#include "sdk/qiz-runtime/auth/zentag/signer.hpp"
#include "sdk/qiz-runtime/auth/zentag/signing_config.hpp"
#include "sdk/qiz-runtime/user_agent/features.hpp"
#include "sdk/qiz-runtime/user_agent/metadata.hpp"
#include "sdk/qiz-sdk-yrs/config/client.hpp"
#include "sdk/qiz-sdk-yrs/config/feature_trackers.hpp"
#include "sdk/qiz-sdk-yrs/config/settings.hpp"

namespace qiz::sdk::yrs::config {
namespace {

namespace runtime_api = forgix::runtime_api;
namespace types = forgix::types;
namespace zentag = qiz::runtime::auth::zentag;
using qiz::runtime::user_agent::FrameworkFeature;
using qiz::runtime::user_agent::SdkFeature;

// Sets the behavior version for every test that needs a working client, since from_conf ends the
// program without one.
Client client(ConfigBuilder builder) {
  return Client::from_conf(std::move(builder.behavior_version(BehaviorVersion::V2026_01_12)).build());
}

// The bag an operation of `client` starts from.
types::ConfigBag client_bag(const Client& client) {
  // Applying the configuration fills the bag in place; the components it returns are dropped, as
  // these tests look at settings alone.
  types::ConfigBag bag;
  (void)client.runtime_plugins().apply_client_configuration(bag);
  return bag;
}

// Each call makes a separate provider, even for equal keys.
credential_types::SharedCredentialsProvider credentials(std::string_view key) {
  return credential_types::SharedCredentialsProvider(std::make_shared<const credential_types::StaticCredentials>(
      credential_types::Credentials(key, "secret", std::nullopt, std::nullopt, "test")));
}

// Overrides nothing but its name and order, so a test can follow where it lands in the plugin
// list.
class NamedPlugin final : public runtime_api::RuntimePlugin {
 public:
  NamedPlugin(std::string name, runtime_api::Order order) : name_(std::move(name)), order_(order) {}
  std::string debug() const override { return name_; }
  runtime_api::Order order() const override { return order_; }

 private:
  std::string name_;
  runtime_api::Order order_;
};

// `partition` is the retry partition expected for the region, or for having none.
struct RegionCase {
  std::optional<std::string> region;
  std::string partition;
};

// Serves both TEST_P and TEST_F. The TEST_F cases have no parameter and must not call GetParam().
class YrsClientConfig : public ::testing::TestWithParam<RegionCase> {};

TEST_P(YrsClientConfig, SettingsReachTheBag) {
  const auto& c = GetParam();
  ConfigBuilder builder;
  // With no region the setter is still called, with nullopt. That stores an explicit "unset"
  // entry, which is not the same as leaving the region alone, and the else branch below checks for
  // it.
  builder.region(c.region ? std::optional(Region(*c.region)) : std::nullopt);
  const auto made = client(std::move(builder));
  const auto bag = client_bag(made);

  // The region becomes a suffix of the partition: "us-east-1" gives "yrs-us-east-1", while no
  // region leaves just "yrs".
  EXPECT_EQ(made.retry_partition(), c.partition);
  // ASSERT, not EXPECT, wherever the next line dereferences the pointer: a missing entry then
  // fails the test without crashing the run.
  ASSERT_NE(bag.load<zentag::SigningName>(), nullptr);
  EXPECT_EQ(bag.load<zentag::SigningName>()->text, "pliantvolume");
  const auto* api = bag.load<qiz::runtime::user_agent::ApiMetadata>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->service_id, "yrs");
  EXPECT_EQ(api->version, "1.121.0");
  if (c.region) {
    ASSERT_NE(bag.load<Region>(), nullptr);
    EXPECT_EQ(bag.load<Region>()->as_str(), *c.region);
    // The region must reach the bag twice, as itself and as the signing region, although the
    // builder was given it once.
    ASSERT_NE(bag.load<zentag::SigningRegion>(), nullptr);
    EXPECT_EQ(bag.load<zentag::SigningRegion>()->text, *c.region);
  } else {
    // The entry exists but holds no value. Reading through the bag cannot show this, since load()
    // gives null here, so the test looks at the stored settings directly.
    const auto* stored = made.config().settings().entry<Region>();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->set(), nullptr);
    EXPECT_NE(debug_text(made.config().frozen_layer()).find("ExplicitlyUnset("), std::string::npos);
    EXPECT_EQ(bag.load<Region>(), nullptr);
    EXPECT_EQ(bag.load<zentag::SigningRegion>(), nullptr);
  }
}

// The empty first argument leaves the suite without a prefix; the cases are told apart by index,
// /0 with a region and /1 without.
INSTANTIATE_TEST_SUITE_P(, YrsClientConfig,
                         ::testing::Values(RegionCase{"us-east-1", "yrs-us-east-1"}, RegionCase{std::nullopt, "yrs"}));

TEST_F(YrsClientConfig, NoBehaviorVersionStopsTheProgram) {
  // The threadsafe style runs the test binary afresh for the dying child, which avoids forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Uses the builder directly, because the client() helper would set the very version whose
  // absence is tested. The message is a pattern matched against the child's standard error.
  EXPECT_DEATH((void)Client::from_conf(ConfigBuilder().build()),
               "Invalid client configuration: A behavior major version must be set when sending a request or "
               "constructing a client. You must set it during client construction");
}

// The overriding plugin is added first and the default one second, so the expected list can come
// out only if placement follows order() and not the sequence of the calls.
TEST_F(YrsClientConfig, ExtraPluginsLandByTheirOrder) {
  ConfigBuilder builder;
  builder.region(Region("us-east-1"))
      .runtime_plugin(runtime_api::SharedRuntimePlugin::make<NamedPlugin>("ExtraOverrides", runtime_api::Order::Overrides))
      .runtime_plugin(runtime_api::SharedRuntimePlugin::make<NamedPlugin>("ExtraDefaults", runtime_api::Order::Defaults));
  const auto made = client(std::move(builder));

  // The client's own plugins and the extras, in list order; the default
  // plugins come first.
  const std::vector<std::string> known{"ServiceRuntimePlugin", "ExtraDefaults", "NoAuthRuntimePlugin",
                                       "MetricsRuntimePlugin", "ExtraOverrides"};
  std::vector<std::string> names;
  std::size_t defaults_before_service = 0;
  for (const auto& plugin : made.runtime_plugins().client_plugins()) {
    const auto text = plugin->debug();
    // Cuts the debug text at the first space, parenthesis or brace, so "Name { field: 1 }" gives
    // "Name". Text without any of these is kept whole, as find_first_of then returns npos.
    const auto first_word = text.substr(0, text.find_first_of(" ({"));
    // The client's configuration is recognised by its type name anywhere in the text, since its
    // first word is not among the known names.
    if (text.find("qiz_sdk_yrs::config::Config") != std::string::npos) {
      names.push_back("Config");
    } else if (std::ranges::find(known, first_word) != known.end()) {
      names.push_back(first_word);
    } else if (names.empty()) {
      // Counts unrecognised plugins until the first recognised one appears; those after it are
      // ignored, so unrelated plugins in between do not upset the comparison.
      ++defaults_before_service;
    }
  }
  // A lower bound, so adding further default plugins does not break the test.
  EXPECT_GE(defaults_before_service, 7u);
  EXPECT_EQ(names, (std::vector<std::string>{"ServiceRuntimePlugin", "ExtraDefaults", "Config", "NoAuthRuntimePlugin",
                                             "MetricsRuntimePlugin", "ExtraOverrides"}));
}

TEST_F(YrsClientConfig, ALaterCredentialsProviderReplacesTheFirst) {
  const auto first = credentials("FIRST");
  const auto second = credentials("SECOND");
  ConfigBuilder builder;
  builder.region(Region("us-east-1")).credentials_provider(first).credentials_provider(second);
  const auto made = client(std::move(builder));
  // Works with its own bag instead of client_bag(), because here the returned components matter:
  // they hold the identity resolvers.
  types::ConfigBag bag;
  const auto components = made.runtime_plugins().apply_client_configuration(bag);
  const auto& resolvers = components.identity_resolvers();
  ASSERT_TRUE(resolvers);
  const auto found = resolvers->find(runtime_api::AuthSchemeId{std::string(zentag::kZentagSchemeId)});
  ASSERT_NE(found, resolvers->end());
  // The stored resolver is compared by cache partition, which identifies the provider without
  // asking it for credentials.
  EXPECT_EQ(found->second.value.cache_partition(), second.cache_partition());
}

// The feature trackers, each run on its own hook over a bag holding `setting`.
struct Tracked {
  std::vector<std::uint8_t> framework;
  std::vector<std::uint8_t> sdk;
};

// Runs a tracker against a bag that holds one setting, or none for an empty optional, and returns
// the features it appended. Both kinds are collected, so each test picks the list it cares about.
template <class Setting>
Tracked track(std::optional<Setting> setting, const runtime_api::Intercept& tracker) {
  types::ConfigBag bag;
  if (setting) {
    types::Layer layer("test");
    layer.store_put(*setting);
    bag.push_shared_layer(std::move(layer).freeze());
  }
  runtime_api::InterceptorContext context(runtime_api::Input::erase(1));
  const runtime_api::RuntimeComponents components(runtime_api::testing::stub_parts());
  // Both hooks are called in turn, since a tracker may do its work in either one, and each must
  // succeed.
  EXPECT_TRUE(tracker.read_before_execution(runtime_api::ReadInputView(context), bag));
  EXPECT_TRUE(tracker.read_before_serialization(runtime_api::ReadInputView(context), components, bag));
  Tracked seen;
  // The values are copied out because the pointers refer into the local bag, which is gone after
  // the return.
  for (const auto* feature : bag.load_appended<FrameworkFeature>()) seen.framework.push_back(feature->value);
  for (const auto* feature : bag.load_appended<SdkFeature>()) seen.sdk.push_back(feature->value);
  return seen;
}

runtime_api::RetryConfig retry_mode(runtime_api::RetryMode mode) {
  runtime_api::RetryConfig config;
  config.mode = mode;
  return config;
}

// A meter provider that only has a name.
class NamedMeterProvider final : public forgix::telemetry::MeterProvider {
 public:
  explicit NamedMeterProvider(std::string name) : name_(std::move(name)) {}
  std::string debug() const override { return name_; }
  std::shared_ptr<const forgix::telemetry::Meter> get_meter(std::string_view,
                                                            const forgix::telemetry::Attributes*) const override {
    // There is no meter to give, so this provider suits just code that asks for its name.
    return nullptr;
  }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

// The name is a template argument so that each instantiation is a plain function whose address can
// be handed to the tracker. This is also why the names are constexpr arrays: a string literal
// cannot be such an argument.
template <const char* Name>
std::expected<std::shared_ptr<const forgix::telemetry::TelemetryProvider>, forgix::telemetry::GlobalTelemetryProviderError>
named_provider() {
  return std::make_shared<const forgix::telemetry::TelemetryProvider>(std::make_shared<const NamedMeterProvider>(Name));
}

constexpr char kOtelName[] = "QizForgixObservabilityOtelProvider";
// The name above without its last letter, so a tracker that compared just a prefix would be
// caught.
constexpr char kOtherName[] = "QizForgixObservabilityOtelProvide";

TEST_F(YrsClientConfig, TrackersNoteWhatTheOperationUses) {
  using Mode = runtime_api::RetryMode;
  const RetryModeFeatureTrackerInterceptor retry;
  const EndpointOverrideFeatureTrackerInterceptor endpoint;
  // Whole vectors are compared, so recording a feature twice fails as much as recording the wrong
  // one.
  EXPECT_EQ(track(std::optional(retry_mode(Mode::Adaptive)), retry).framework, std::vector<std::uint8_t>{5});
  EXPECT_EQ(track(std::optional(retry_mode(Mode::Standard)), retry).framework, std::vector<std::uint8_t>{4});
  // The type is spelled out because a bare nullopt would not tell the template which setting is
  // meant.
  EXPECT_TRUE(track(std::optional<runtime_api::RetryConfig>(), retry).framework.empty());
  EXPECT_EQ(track(std::optional(EndpointUrl{"https://example.com"}), endpoint).sdk, std::vector<std::uint8_t>{6});
  EXPECT_TRUE(track(std::optional<EndpointUrl>(), endpoint).sdk.empty());

  const ObservabilityFeatureTrackerInterceptor otel(&named_provider<kOtelName>);
  const ObservabilityFeatureTrackerInterceptor other(&named_provider<kOtherName>);
  const ObservabilityFeatureTrackerInterceptor process;  // the no-op provider
  // No setting is stored here: this tracker judges by the telemetry provider that its function
  // returns, and EndpointUrl merely fills the template parameter.
  EXPECT_EQ(track(std::optional<EndpointUrl>(), otel).framework, std::vector<std::uint8_t>{15});
  EXPECT_TRUE(track(std::optional<EndpointUrl>(), other).framework.empty());
  EXPECT_TRUE(track(std::optional<EndpointUrl>(), process).framework.empty());
}

}  // namespace
}  // namespace qiz::sdk::yrs::config
