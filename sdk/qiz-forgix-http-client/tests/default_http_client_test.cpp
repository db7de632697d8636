#include "sdk/qiz-forgix-http-client/default_http_client.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-types/config_bag.hpp"
// g++ 12 takes the stubs' ready endpoint error for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#pragma GCC diagnostic pop

namespace qiz::forgix::http_client {
namespace {

using runtime_api::HttpConnectorSettings;
using types::Duration;

constexpr std::string_view kCreated = "new connector created in";

runtime_api::RuntimeComponents components(bool with_time_source) {
  auto parts = runtime_api::testing::stub_parts();
  if (with_time_source) parts.time_source = {"test", async::SharedTimeSource::make<async::SystemTimeSource>()};
  return runtime_api::RuntimeComponents(std::move(parts));
}

std::size_t created_lines(const kelvo::platform::testing::LogCapture& logs) {
  std::size_t count = 0;
  for (const auto& line : logs.lines()) count += line.message.starts_with(kCreated) ? 1 : 0;
  return count;
}

TEST(ForgixDefaultHttpClient, SharesOneConnectorPerPairOfTimeouts) {
  const DefaultHttpClient client(4);
  const auto with = components(true);
  const HttpConnectorSettings base{Duration::from_secs(3), Duration::from_secs(5)};
  const auto first = client.http_connector(base, with, {});
  EXPECT_EQ(client.http_connector(base, with, {}), first);
  EXPECT_FALSE(client.http_connector({base.connect_timeout, Duration::from_secs(6)}, with, {}) == first);
  // No timeout and a zero timeout are different settings.
  const auto none = client.http_connector({}, with, {});
  EXPECT_FALSE(client.http_connector({Duration{}, std::nullopt}, with, {}) == none);
  EXPECT_EQ(client.http_connector({}, with, {}), none);
}

TEST(ForgixDefaultHttpClient, TimesTheBuildOnlyWithATimeSource) {
  const DefaultHttpClient client(4);
  kelvo::platform::testing::LogCapture logs("debug");
  const auto untimed = client.http_connector({}, components(false), {});
  EXPECT_EQ(created_lines(logs), 0u);
  EXPECT_EQ(client.http_connector({}, components(true), {}), untimed);
  client.http_connector({Duration::from_secs(1), std::nullopt}, components(true), {});
  EXPECT_EQ(created_lines(logs), 1u);
}

// The check at configuration builds without the operation's components, so
// what it built must not be handed to an operation later.
TEST(ForgixDefaultHttpClient, TheConfigurationCheckBuildsAConnectorItDoesNotKeep) {
  const DefaultHttpClient client(4);
  kelvo::platform::testing::LogCapture logs("debug");
  EXPECT_TRUE(client.validate_base_client_config(runtime_api::RuntimeComponentsBuilder("test"), types::ConfigBag()));
  client.http_connector({}, components(true), {});
  EXPECT_EQ(created_lines(logs), 1u);
}

TEST(ForgixDefaultHttpClient, ConcurrentCallersForANewKeyBuildOneConnector) {
  const DefaultHttpClient client(4);
  const auto with = components(true);
  kelvo::platform::testing::LogCapture logs("debug");
  std::vector<std::optional<runtime_api::SharedHttpConnector>> got(8);
  {
    std::vector<std::jthread> threads;
    for (auto& slot : got) {
      threads.emplace_back([&] { slot = client.http_connector({std::nullopt, Duration::from_secs(9)}, with, {}); });
    }
  }
  for (const auto& connector : got) EXPECT_EQ(connector, got[0]);
  EXPECT_EQ(created_lines(logs), 1u);
}

}  // namespace
}  // namespace qiz::forgix::http_client
