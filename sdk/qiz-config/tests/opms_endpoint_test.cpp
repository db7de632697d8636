/*
 * Checks how the OPMS client settles on its endpoint from an explicit URI, environment variables,
 * a mode override and the profile file. Each test builds an EndpointSource, wraps it in an
 * OpmsEndpointResolver and passes it to the fixture's resolve, which returns the URL or the joined
 * error texts, so both outcomes compare as strings. Profile files live in a MapFs and are found
 * through HOME. The last test changes the variables of the process itself, while the others that
 * use variables pass them in a map.
 */
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/client/build_error.hpp"
#include "sdk/qiz-config/opms/client/endpoint_resolver.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"

namespace qiz::config::opms::client {
namespace {

using forgix::types::Env;
using provider_config::ProviderConfig;
using runtime::fs_util::MapFs;
namespace testing = kelvo::platform::testing;

using Vars = std::map<std::string, std::string>;
using Files = std::map<std::string, std::string>;

// Matches HOME set to /h in the tests; with another home the resolver would not find the file.
constexpr std::string_view kConfigPath = "/h/.qiz/config";
// A format pattern whose gap takes the rejected value exactly as it was written, blanks included.
constexpr std::string_view kInvalidMode =
    "failed to build OPMS client: invalid endpoint mode: `{}` is not a valid "
    "endpoint mode. Valid values are [`IPv4`, `IPv6`]";
constexpr std::string_view kInvalidUri = "failed to build OPMS client: invalid URI: {}";

// Puts the given lines under the default profile's header. An empty string leaves a valid profile
// without settings.
std::string with_home(std::string_view config) { return fmt::format("[default]\n{}\n", config); }

class QizConfigOpmsEndpoint : public ::testing::Test {
 protected:
  // The URL, or the error chain; resolved for a call in `span`.
  std::string resolve(const OpmsEndpointResolver& resolver, const kelvo::platform::log::Span& span = {}) {
    // The endpoint comes from the resolver's source and mode, so the parameters can be of an
    // arbitrary type.
    const auto params = qiz::forgix::runtime_api::EndpointResolverParams::erase(std::string("ignored"));
    const auto resolved = testing::run(io_, resolver.resolve_endpoint(params, span).get());
    if (resolved) {
      // A resolved endpoint carries nothing but its URL, so returning the URL alone loses nothing.
      EXPECT_TRUE(resolved->headers.empty() && resolved->properties.empty());
      return resolved->url;
    }
    // Whatever went wrong, the outermost error has to be a BuildError. Its sources are joined with
    // ": ", the form kInvalidMode and kInvalidUri are written in.
    EXPECT_NE(resolved.error()->downcast<BuildError>(), nullptr);
    std::string chain = resolved.error()->display();
    for (auto* cause = resolved.error()->source(); cause; cause = cause->source()) chain += ": " + cause->display();
    return chain;
  }

  // Reads the endpoint from the configuration's environment and profile. A mode_override takes the
  // place of the mode found there.
  static OpmsEndpointResolver from_env(ProviderConfig config, std::optional<EndpointMode> mode_override = {}) {
    return OpmsEndpointResolver(
        std::make_shared<const EndpointSource>(EndpointSource{EndpointSource::Env{std::move(config)}}), mode_override);
  }

  boost::asio::io_context io_;
};

TEST_F(QizConfigOpmsEndpoint, Precedence) {
  // Together the rows fix an order. The endpoint variable beats the profile's endpoint and every
  // mode; the override beats the mode variable, which beats the profile's mode; with nothing set
  // the answer is IPv4. An invalid value that is consulted is an error and does not fall through
  // to the next source. Modes match in any case but are not trimmed, so "ipv6" is accepted and "
  // ipv4" is not.
  const struct {
    std::string_view name;
    Vars env;
    std::string config;  // the default profile's lines
    std::optional<EndpointMode> mode_override;
    std::string expected;
  } cases[] = {
      {"nothing set", {}, "", {}, std::string(kIpV4Endpoint)},
      {"mode variable, lower case",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "ipv6"}},
       "",
       {},
       std::string(kIpV6Endpoint)},
      {"mode variable, upper case",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPV4"}},
       "",
       {},
       std::string(kIpV4Endpoint)},
      {"mode IPv5", {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}}, "", {}, fmt::format(kInvalidMode, "IPv5")},
      {"mode with a blank",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", " ipv4"}},
       "",
       {},
       fmt::format(kInvalidMode, " ipv4")},
      {"mode ipv46", {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "ipv46"}}, "", {}, fmt::format(kInvalidMode, "ipv46")},
      {"the variable's mode beats the profile's",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv4"}},
       "vx9_metadata_service_endpoint_mode = IPv6",
       {},
       std::string(kIpV4Endpoint)},
      {"an invalid variable is not replaced by the profile",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "v6"}},
       "vx9_metadata_service_endpoint_mode = IPv6",
       {},
       fmt::format(kInvalidMode, "v6")},
      {"the profile's key in upper case",
       {},
       "VX9_METADATA_SERVICE_ENDPOINT_MODE = ipv6",
       {},
       std::string(kIpV6Endpoint)},
      {"the override beats an invalid variable",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}},
       "",
       EndpointMode::IpV6,
       std::string(kIpV6Endpoint)},
      {"the endpoint variable beats every mode",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "http://[::1]:8080"}, {"QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv5"}},
       "vx9_metadata_service_endpoint = http://10.0.0.1",
       EndpointMode::IpV6,
       "http://[::1]:8080"},
      {"the profile's endpoint",
       {},
       "vx9_metadata_service_endpoint = http://10.0.0.1:81/x",
       {},
       "http://10.0.0.1:81/x"},
      {"an endpoint that is not a URI",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "not a uri"}},
       "vx9_metadata_service_endpoint = http://10.0.0.1",
       {},
       fmt::format(kInvalidUri, "endpoint is not a valid URI")},
      {"an endpoint without a scheme",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "10.0.0.1:80"}},
       "",
       {},
       fmt::format(kInvalidUri, "endpoint must contain scheme")},
      {"a path",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "/latest"}},
       "",
       {},
       fmt::format(kInvalidUri, "endpoint must contain scheme")},
      {"a scheme without an authority",
       {{"QIZ_VX9_METADATA_SERVICE_ENDPOINT", "x:y://z"}},
       "",
       {},
       fmt::format(kInvalidUri, "endpoint must contain authority")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made per row, so that an unexpected warning is reported under the row that caused it.
    testing::LogCapture log("warn");
    Vars env = c.env;
    // HOME is what leads to the in-memory profile; without it the rows that rely on profile
    // settings would see none.
    env.emplace("HOME", "/h");
    const ProviderConfig config(Env::from_map(env),
                                std::make_shared<const MapFs>(Files{{std::string(kConfigPath), with_home(c.config)}}));
    const auto resolver = from_env(config, c.mode_override);
    // Once while the profile loads, then from the loaded profile.
    EXPECT_EQ(resolve(resolver), c.expected);
    // The second answer has to equal the first, for errors as well as for URLs.
    EXPECT_EQ(resolve(resolver), c.expected);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(QizConfigOpmsEndpoint, BrokenProfileFileCountsAsNoProfile) {
  // The setting stands before any section header, which makes the file unreadable as a profile.
  // IPv5 is chosen on purpose: if the line were used, the result would be an invalid mode error
  // and not the default endpoint.
  const Files broken = {{std::string(kConfigPath), "vx9_metadata_service_endpoint_mode = IPv5\n"}};
  for (const auto& [mode, expected] :
       {std::pair<std::string, std::string_view>{"", kIpV4Endpoint}, {"IPv6", kIpV6Endpoint}}) {
    Vars env = {{"HOME", "/h"}};
    // An empty mode stands for an unset variable. The second pair shows that the environment still
    // counts when the file is broken.
    if (!mode.empty()) env.emplace("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", mode);
    const ProviderConfig config(Env::from_map(env), std::make_shared<const MapFs>(broken));
    EXPECT_EQ(resolve(from_env(config)), expected);
  }
}

TEST_F(QizConfigOpmsEndpoint, ExplicitEndpointWarnsOfTheModeOverrideEveryTime) {
  testing::LogCapture log("warn");
  auto uri = forgix::runtime_api::Uri::parse("http://[::1]:8080");
  ASSERT_TRUE(uri);
  const OpmsEndpointResolver resolver(
      std::make_shared<const EndpointSource>(EndpointSource{EndpointSource::Explicit{*uri}}), EndpointMode::IpV6);
  // Passed into each resolution so the test can check that the warning is logged inside the
  // caller's span.
  const kelvo::platform::log::Span call(kelvo::platform::log::Level::Warn, "test", "call");
  EXPECT_EQ(resolve(resolver, call), "http://[::1]:8080");
  EXPECT_EQ(resolve(resolver, call), "http://[::1]:8080");
  const auto lines = log.lines();
  // Two resolutions give two warnings: the message is repeated for each call and not held back
  // after the first.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.span_names(), std::vector<std::string>{"call"});
    EXPECT_EQ(line.target, "qiz_config::opms::client");
    EXPECT_EQ(line.message,
              "Endpoint mode override was set in combination with an explicit endpoint. The mode override will be "
              "ignored.");
    ASSERT_EQ(line.fields.size(), 2u);
    // The warning names both sides of the conflict, first the endpoint that is used and then the
    // mode that is ignored.
    EXPECT_EQ(line.fields[0].value, "http://[::1]:8080");
    EXPECT_EQ(line.fields[1].value, "IpV6");
  }
  EXPECT_EQ(resolver.debug(),
            "OpmsEndpointResolver { endpoint_source: Explicit(\"http://[::1]:8080\"), mode_override: Some(IpV6) }");
}

// The process environment, with the files in memory: nothing under the real home is read.
TEST_F(QizConfigOpmsEndpoint, ProcessEnvironmentIsReadAtEveryResolution) {
  // Replaces the real home for the rest of the process. Together with the variables cleared below,
  // this keeps the host's own settings out of the result.
  ASSERT_EQ(::setenv("HOME", "/h", 1), 0);
  ::unsetenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT");
  ::unsetenv("QIZ_CONFIG_FILE");
  ::unsetenv("QIZ_SHARED_CREDENTIALS_FILE");
  // Kept in a variable of its own so that its read count can be checked at the end.
  auto fs = std::make_shared<const MapFs>(
      Files{{std::string(kConfigPath), with_home("vx9_metadata_service_endpoint_mode = IPv6")}});
  // A single resolver serves the three resolutions, so a change in the result can come from the
  // environment only.
  const auto resolver = from_env(ProviderConfig(Env::real(), fs));

  ASSERT_EQ(::setenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv4", 1), 0);
  EXPECT_EQ(resolve(resolver), kIpV4Endpoint);
  ASSERT_EQ(::setenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "IPv5", 1), 0);
  // The new value is seen by the same resolver, so the mode from the first call was not kept.
  EXPECT_EQ(resolve(resolver), fmt::format(kInvalidMode, "IPv5"));
  // Not UTF-8: as if unset, so the profile decides.
  ASSERT_EQ(::setenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE", "\xff", 1), 0);
  EXPECT_EQ(resolve(resolver), kIpV6Endpoint);
  ::unsetenv("QIZ_VX9_METADATA_SERVICE_ENDPOINT_MODE");
  // Three resolutions end with two reads in all, so the profile is not loaded again for each call,
  // although the variables are.
  EXPECT_EQ(fs->reads(), 2u);
}

}  // namespace
}  // namespace qiz::config::opms::client
