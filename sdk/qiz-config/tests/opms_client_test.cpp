#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/client/client_builder.hpp"
#include "sdk/qiz-config/opms/client/retry_classifier.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/strategy/standard.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"

namespace qiz::config::opms::client {
namespace {

namespace asio = boost::asio;
namespace runtime_api = qiz::forgix::runtime_api;
using kelvo::fakes::instance_metadata::testing::MetadataProcess;
using qiz::forgix::runtime::client::retries::strategy::StandardRetryStrategy;
using namespace std::chrono_literals;

constexpr std::string_view kRegion = "/latest/meta-data/placement/region";

// A metadata client built with its defaults against a stand-in of its own,
// on a manual clock. The stand-in's script is the test's.
class QizConfigOpmsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("opms-client-" + std::to_string(::getpid()) + "-" + test->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    metadata_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each stand-in keeps its files (and so its record) in a directory of its own.
  void serve(const std::string& script) {
    metadata_.reset();
    const auto dir = dir_ / std::to_string(++served_);
    std::filesystem::create_directories(dir);
    metadata_.emplace(MetadataProcess::start(io_, dir, script));
  }

  ClientBuilder builder() {
    const auto config =
        provider_config::ProviderConfig(
            forgix::types::Env::from_map({}),
            std::make_shared<const runtime::fs_util::MapFs>(std::map<std::string, std::string>{}))
            .with_time_source(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>(clock_))
            .with_sleep_impl(forgix::async::SharedAsyncSleep::make<forgix::async::RuntimeSleep>(clock_));
    ClientBuilder builder(config);
    builder.endpoint(*runtime_api::Uri::parse("http://127.0.0.1:" + std::to_string(metadata_->endpoint().port())))
        .retry_strategy(runtime_api::SharedRetryStrategy::make<runtime_api::testing::NoRetries>());
    return builder;
  }

  // The client's own retry strategy, its jitter fixed so that the backoff is
  // known: 0 retries at once, 1 waits 1 s, 2 s, 4 s ... up to 20 s.
  ClientBuilder retrying(double jitter) {
    auto retrying = builder();
    retrying.retry_strategy(runtime_api::SharedRetryStrategy::make<StandardRetryStrategy>([jitter] { return jitter; }));
    return retrying;
  }

  std::expected<SensitiveString, OpmsError> get(const Client& client, std::string_view path = kRegion) {
    return kelvo::platform::testing::run(io_, client.get(path));
  }

  // The stand-in's records of `method` requests.
  std::vector<nlohmann::json> seen(std::string_view method) const {
    std::vector<nlohmann::json> found;
    for (auto& request : metadata_->requests()) {
      if (request.value("method", "") == method) found.push_back(std::move(request));
    }
    return found;
  }

  asio::io_context io_;
  kelvo::platform::async::ManualClock clock_;
  std::filesystem::path dir_;
  std::optional<MetadataProcess> metadata_;
  int served_ = 0;
};

constexpr const char* kRegionScript = R"({"documents": {"/latest/meta-data/placement/region": "abc"}})";

TEST_F(QizConfigOpmsClient, DefaultsAskForSixHoursAndReuseTheTokenUntilTwoMinutesBeforeItsEnd) {
  serve(kRegionScript);
  const Client client = builder().build();
  auto first = get(client);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->value(), "abc");
  ASSERT_EQ(seen("PUT").size(), 1u);
  EXPECT_EQ(seen("PUT")[0]["ttl"], "21600");
  clock_.advance(21479s);
  ASSERT_TRUE(get(client));
  EXPECT_EQ(seen("PUT").size(), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(get(client));
  EXPECT_EQ(seen("PUT").size(), 2u);
  const auto gets = seen("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1]["token"], gets[0]["token"]);
  EXPECT_NE(gets[2]["token"], gets[0]["token"]);
  for (const auto& request : metadata_->requests()) {
    for (const char* header : {"user_agent", "vrx_user_agent"}) {
      SCOPED_TRACE(header);
      ASSERT_TRUE(request[header].is_string()) << request.dump();
      const auto agent = request[header].get<std::string>();
      EXPECT_NE(agent.find("api/opms/1.13.0"), std::string::npos) << agent;
      EXPECT_TRUE(agent.ends_with("md/internal")) << agent;
    }
  }
}

TEST_F(QizConfigOpmsClient, TheLifetimeSentAndTheLifetimeServedDecideHowOftenATokenIsFetched) {
  struct Case {
    const char* served;  // the stand-in's lifetime header
    forgix::types::Duration requested;
    const char* sent;
    std::size_t puts_for_three_gets;
  };
  const Case cases[] = {
      {"+60", {90, 500'000'000}, "90", 3},
      {"0", {21600, 0}, "21600", 3},
      {"18446744073709551615", {21600, 0}, "21600", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    serve(std::string(R"({"documents": {"/latest/meta-data/placement/region": "abc"}, "token_ttl": ")") + c.served +
          "\"}");
    const Client client = builder().token_ttl(c.requested).build();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(client));
    const auto puts = seen("PUT");
    EXPECT_EQ(puts.size(), c.puts_for_three_gets);
    EXPECT_EQ(puts.at(0)["ttl"], std::string(c.sent));
    metadata_.reset();
  }
}

TEST_F(QizConfigOpmsClient, TenConcurrentGetsShareOneTokenFetch) {
  serve(kRegionScript);
  const Client client = builder().build();
  std::vector<std::future<std::optional<std::expected<SensitiveString, OpmsError>>>> gets;
  for (int i = 0; i < 10; ++i) {
    gets.push_back(
        asio::co_spawn(io_, kelvo::platform::testing::detail::optional_result(client.get(kRegion)), asio::use_future));
  }
  for (auto& pending : gets) {
    kelvo::platform::testing::detail::wait_for(io_, pending, 10s);
    auto result = pending.get();
    ASSERT_TRUE(result && *result);
  }
  EXPECT_EQ(seen("PUT").size(), 1u);
  std::set<std::string> tokens;
  for (const auto& request : seen("GET")) tokens.insert(request["token"].get<std::string>());
  EXPECT_EQ(tokens.size(), 1u);
}

TEST_F(QizConfigOpmsClient, TokenFailuresAreFailedToLoadTokenAndSendNoGet) {
  struct Case {
    const char* token_fault;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {R"({"status": 403})",
       {"service error", "request forbidden: OPMS is disabled or the caller has insufficient permissions."}},
      {R"({"status": 500})", {"service error", "token response did not contain a TTL header"}},
      {R"({"body": "a\nb"})", {"service error", "invalid token"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token_fault);
    serve(std::string(R"({"faults": {"/latest/api/token": )") + c.token_fault + "}}");
    auto result = get(builder().build());
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().as<OpmsError::FailedToLoadToken>(), nullptr) << debug_text(result.error());
    EXPECT_EQ(result.error().to_string(), "failed to load OPMS session token");
    std::vector<std::string> chain;
    for (const auto* source = result.error().source(); source; source = source->source()) {
      chain.push_back(source->display());
    }
    EXPECT_EQ(chain, c.chain);
    EXPECT_TRUE(seen("GET").empty());
    metadata_.reset();
  }
}

TEST_F(QizConfigOpmsClient, NothingListeningFailsTheTokenRequest) {
  asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  serve(kRegionScript);
  auto result = get(builder().endpoint(*runtime_api::Uri::parse("http://127.0.0.1:" + std::to_string(port))).build());
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::FailedToLoadToken>(), nullptr) << debug_text(result.error());
  EXPECT_EQ(result.error().source()->display(), "dispatch failure");
}

// A service that restarted answers 401 to the token it handed out before:
// the refused token is dropped, so the next request fetches a new one
// instead of carrying the dead one until its six hours run out.
TEST_F(QizConfigOpmsClient, ARefusedTokenIsFetchedAgain) {
  serve(R"({"documents": {"/latest/meta-data/placement/region": "abc"}, "revoke_at": 3})");
  const Client client = builder().build();
  ASSERT_TRUE(get(client));
  auto refused = get(client);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().as<OpmsError::ErrorResponse>(), nullptr) << debug_text(refused.error());
  EXPECT_EQ(refused.error().as<OpmsError::ErrorResponse>()->raw->status, 401);
  auto again = get(client);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->value(), "abc");
  EXPECT_EQ(seen("PUT").size(), 2u);
  const auto gets = seen("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1]["token"], gets[0]["token"]);
  EXPECT_NE(gets[2]["token"], gets[1]["token"]);
}

TEST_F(QizConfigOpmsClient, ServerErrorsAnd401AreRetriedUpToFourAttempts) {
  struct Case {
    const char* statuses;  // the region's first answers, before its document
    std::size_t gets;
    std::size_t puts;
    std::optional<unsigned> error_status;
  };
  const Case cases[] = {
      {"[500, 500, 500, 500, 500]", 4, 1, 500},
      {"[500, 500]", 3, 1, std::nullopt},
      {"[404]", 1, 1, 404},
      {"[401]", 2, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses);
    serve(std::string(R"({"documents": {"/latest/meta-data/placement/region": "abc"}, )") +
          R"("statuses": {"/latest/meta-data/placement/region": )" + c.statuses + "}}");
    auto result = get(retrying(0).build());
    if (c.error_status) {
      ASSERT_FALSE(result);
      ASSERT_NE(result.error().as<OpmsError::ErrorResponse>(), nullptr) << debug_text(result.error());
      EXPECT_EQ(result.error().as<OpmsError::ErrorResponse>()->raw->status, *c.error_status);
    } else {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(result->value(), "abc");
    }
    EXPECT_EQ(seen("GET").size(), c.gets);
    EXPECT_EQ(seen("PUT").size(), c.puts);
    metadata_.reset();
  }
}

// Tokens revoked by a restarted service cost the next get one new token,
// not its success.
TEST_F(QizConfigOpmsClient, TokensRevokedBetweenTwoGetsAreReplacedWithinTheSecond) {
  serve(R"({"documents": {"/latest/meta-data/placement/region": "abc"}, "revoke_at": 3})");
  const Client client = retrying(0).build();
  ASSERT_TRUE(get(client));
  auto second = get(client);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->value(), "abc");
  EXPECT_EQ(seen("PUT").size(), 2u);
  const auto gets = seen("GET");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets[1]["status"], 401);
  EXPECT_NE(gets[2]["token"], gets[1]["token"]);
}

// Backoff doubles from 1 s (1, 2, 4, 8, 16 s): the fifth wait outlasts the
// 30 s the whole call may take, whatever attempts are left.
TEST_F(QizConfigOpmsClient, TheOperationTimeoutEndsRetriesLongBeforeTheAttemptsRunOut) {
  std::string statuses = "500";
  for (int i = 1; i < 100; ++i) statuses += ", 500";
  serve(R"({"statuses": {"/latest/meta-data/placement/region": [)" + statuses + "]}}");
  // Only the operation timeout runs on this clock's scale.
  const Client client = retrying(1)
                            .max_attempts(100)
                            .connect_timeout(forgix::types::Duration::from_secs(3600))
                            .read_timeout(forgix::types::Duration::from_secs(3600))
                            .operation_attempt_timeout(forgix::types::Duration::from_secs(3600))
                            .build();
  const auto start = clock_.now();
  auto pending =
      asio::co_spawn(io_, kelvo::platform::testing::detail::optional_result(client.get(kRegion)), asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (pending.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(2ms);
    if (pending.wait_for(0s) != std::future_status::ready) clock_.advance(250ms);
  }
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  auto result = *pending.get();
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::IoError>(), nullptr) << debug_text(result.error());
  EXPECT_NE(debug_text(result.error()).find("MaybeTimeoutError { kind: Operation, duration: 30s }"), std::string::npos)
      << debug_text(result.error());
  EXPECT_GE(clock_.now() - start, 30s);
  EXPECT_LT(clock_.now() - start, 31s);
  EXPECT_LE(seen("GET").size(), 5u);
}

// With retry_connect_timeouts, a token request that finds nothing listening
// is attempted four times before the get fails; by default once.
TEST_F(QizConfigOpmsClient, ConnectFailuresAreRetriedOnlyWhenAsked) {
  asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  serve(kRegionScript);
  for (const bool retry_connect_timeouts : {false, true}) {
    SCOPED_TRACE(retry_connect_timeouts);
    kelvo::platform::testing::LogCapture capture("qiz_forgix_runtime::client::orchestrator=debug");
    auto result = get(retrying(0)
                          .endpoint(*runtime_api::Uri::parse("http://127.0.0.1:" + std::to_string(port)))
                          .retry_classifier(runtime_api::SharedRetryClassifier::make<OpmsResponseRetryClassifier>(
                              retry_connect_timeouts))
                          .build());
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().as<OpmsError::FailedToLoadToken>(), nullptr) << debug_text(result.error());
    // The get's first attempt, then the token request's attempts inside it.
    std::vector<std::string> attempts;
    for (const auto& line : capture.lines()) {
      if (line.message.starts_with("beginning attempt #")) attempts.push_back(line.message.substr(19));
    }
    const std::vector<std::string> first_token_load = retry_connect_timeouts
                                                          ? std::vector<std::string>{"1", "1", "2", "3", "4", "2"}
                                                          : std::vector<std::string>{"1", "1"};
    ASSERT_GE(attempts.size(), first_token_load.size());
    EXPECT_EQ(std::vector<std::string>(attempts.begin(), attempts.begin() + first_token_load.size()), first_token_load);
  }
}

}  // namespace
}  // namespace qiz::config::opms::client
