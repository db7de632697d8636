#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime/client/http/connection_poisoning/connection_poisoning_interceptor.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/http_status_code_classifier.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"

namespace qiz::forgix::runtime::client::http::connection_poisoning {
namespace {

using orchestrator::testing::OperationSetup;
using orchestrator::testing::ScriptedStrategy;
using orchestrator::testing::StatusError;
using runtime_api::RetryErrorKind;
using runtime_api::ShouldAttempt;
using LoopbackServer = kelvo::platform::http::testing::LoopbackServer;
using Result = std::expected<std::string, runtime_api::SdkError<StatusError>>;

constexpr std::string_view kNoLoader = "no loader was set on the CaptureForgixConnection";
constexpr std::string_view kNoConnection =
    "unable to mark the connection for closure because no connection was found! The underlying HTTP connector never "
    "set a connection.";
constexpr std::string_view kMarked = "the connection was marked for closure";

// Gives every attempt the same verdict.
class FixedVerdict final : public runtime_api::RetryClassifier {
 public:
  explicit FixedVerdict(runtime_api::RetryAction action) : action_(std::move(action)) {}
  std::string debug() const override { return "FixedVerdict"; }
  runtime_api::RetryAction classify_retry(const runtime_api::InterceptorContext&) const override { return action_; }
  std::string_view name() const override { return "FixedVerdict"; }

 private:
  runtime_api::RetryAction action_;
};

// Answers 200 and, when `sets_loader`, records a connection whose poisoning
// it counts.
class PoisonCountingClient final : public runtime_api::HttpClient,
                                   public runtime_api::HttpConnector,
                                   public std::enable_shared_from_this<PoisonCountingClient> {
 public:
  explicit PoisonCountingClient(bool sets_loader) : sets_loader_(sets_loader) {}

  std::string debug() const override { return "PoisonCountingClient"; }
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings&,
                                                  const runtime_api::RuntimeComponents&,
                                                  const kelvo::platform::log::Span&) const override {
    return runtime_api::SharedHttpConnector(shared_from_this());
  }
  kelvo::platform::Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest request) const override {
    const auto* capture = request.extensions.get<runtime_api::CaptureForgixConnection>();
    if (capture && sets_loader_) {
      auto poisoned = poisoned_;
      capture->set_connection_retriever([poisoned] {
        runtime_api::ConnectionMetadata metadata;
        metadata.connection_id = runtime_api::ConnectionId{1};
        metadata.poison_fn = std::make_shared<const runtime_api::ConnectionMetadata::PoisonFn>(
            [poisoned](const kelvo::platform::log::Span&) { ++*poisoned; });
        return std::optional(metadata);
      });
    }
    runtime_api::HttpResponse response;
    response.status = 200;
    response.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from("ok"));
    co_return response;
  }
  int poisoned() const { return *poisoned_; }

 private:
  bool sets_loader_;
  std::shared_ptr<std::atomic<int>> poisoned_ = std::make_shared<std::atomic<int>>(0);
};

enum class Retry { Reconnect, ReuseAll, LongPolling, Unset };

struct Case {
  const char* name;
  Retry retry;
  runtime_api::RetryAction verdict;
  bool sets_loader;
  bool poisoned;
  // Messages of the interceptor's target, in order.
  std::vector<std::string_view> records;
};

runtime_api::RetryAction transient(std::optional<types::Duration> after = std::nullopt) {
  return runtime_api::RetryAction::retry_indicated({RetryErrorKind::TransientError, after});
}

void store_retry_config(types::Layer& config, Retry retry) {
  if (retry == Retry::Unset) {
    config.unset<runtime_api::RetryConfig>();
    return;
  }
  runtime_api::RetryConfig retry_config;
  if (retry == Retry::ReuseAll) retry_config.reconnect_mode = runtime_api::ReconnectMode::ReuseAllConnections;
  if (retry == Retry::LongPolling) {
    runtime_api::RetrySpec spec;
    spec.long_polling = true;
    retry_config.retry_spec = spec;
  }
  config.store_put(retry_config);
}

TEST(ForgixConnectionPoisoning, PoisonsOnlyTransientFailuresWhenReconnectingIsOn) {
  const Case cases[] = {
      {"transient", Retry::Reconnect, transient(), true, true,
       {"received a transient error, marking the connection for closure...", kMarked}},
      {"no_retry_config", Retry::Unset, transient(), true, true,
       {"received a transient error, marking the connection for closure...", kMarked}},
      {"reuse_all_connections", Retry::ReuseAll, transient(), true, false, {}},
      {"long_polling", Retry::LongPolling, transient(), true, false, {}},
      {"throttling", Retry::Reconnect, runtime_api::RetryAction::retry_indicated({RetryErrorKind::ThrottlingError, {}}),
       true, false, {}},
      {"transient_with_delay_hint", Retry::Reconnect, transient(types::Duration::from_secs(2)), true, false, {}},
      {"no_action", Retry::Reconnect, runtime_api::RetryAction::no_action_indicated(), true, false, {}},
      {"no_loader", Retry::Reconnect, transient(), false, false,
       {"received a transient error, marking the connection for closure...", kNoConnection}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::platform::testing::LogCapture logs("debug");
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    auto client = std::make_shared<PoisonCountingClient>(c.sets_loader);
    setup.extra = [&](types::Layer& config, runtime_api::RuntimeComponentsBuilder& components) {
      store_retry_config(config, c.retry);
      components.with_http_client(runtime_api::SharedHttpClient(std::shared_ptr<const runtime_api::HttpClient>(client)))
          .with_retry_classifier(runtime_api::SharedRetryClassifier::make<FixedVerdict>(c.verdict))
          .with_interceptor(runtime_api::SharedInterceptor::make<ConnectionPoisoningInterceptor>());
    };
    const auto op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    ASSERT_TRUE(result) << types::debug_string(result.error());
    EXPECT_EQ(client->poisoned(), c.poisoned ? 1 : 0);

    std::vector<std::string> records;
    for (const auto& line : logs.lines()) {
      if (line.target == "qiz_forgix_runtime::client::http::connection_poisoning") records.push_back(line.message);
    }
    EXPECT_EQ(records, std::vector<std::string>(c.records.begin(), c.records.end()));
    EXPECT_EQ(logs.contains(kNoLoader), !c.sets_loader);
  }
}

TEST(ForgixConnectionPoisoning, RetryAfterAPoisoned503UsesANewConnectionUnlessAllAreReused) {
  for (const Retry retry : {Retry::Reconnect, Retry::ReuseAll}) {
    SCOPED_TRACE(retry == Retry::Reconnect ? "reconnect" : "reuse_all");
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    LoopbackServer server(io, clock);
    server.reply(LoopbackServer::raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy"));
    server.reply(LoopbackServer::ok("fine"));

    OperationSetup setup(clock);
    ScriptedStrategy::Script script;
    script.retry = {ShouldAttempt{ShouldAttempt::Yes{}}, ShouldAttempt{ShouldAttempt::No{}}};
    setup.strategy = std::make_shared<ScriptedStrategy>(std::move(script));
    http_client::ConnectorBuilder connector;
    connector.clock = &clock;
    connector.proxy = http_client::ProxyConfig{http_client::ProxyConfig::Disabled{}};
    setup.extra = [&](types::Layer& config, runtime_api::RuntimeComponentsBuilder& components) {
      store_retry_config(config, retry);
      components.with_http_client(runtime_api::SharedHttpClient::make<http_client::DefaultHttpClient>(4, connector))
          .with_endpoint_resolver(
              runtime_api::SharedEndpointResolver::make<orchestrator::testing::StaticEndpoint>(server.url("")))
          .with_retry_classifier(runtime_api::SharedRetryClassifier::make<retries::HttpStatusCodeClassifier>())
          .with_interceptor(runtime_api::SharedInterceptor::make<ConnectionPoisoningInterceptor>());
    };
    const auto op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    ASSERT_TRUE(result) << types::debug_string(result.error());
    EXPECT_EQ(*result, "fine");

    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].connection, 0u);
    EXPECT_EQ(received[1].connection, retry == Retry::Reconnect ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::http::connection_poisoning
