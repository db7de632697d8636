/*
 * Exercises the client metrics plugin end to end: what it registers with the telemetry provider,
 * and which values one operation leaves behind. The tests construct a RecordingTelemetry before
 * the plugin's config() is called, because the plugin looks up its provider in shared global
 * state. The operation tests then add the plugin to an OperationSetup, invoke the operation and
 * read the recorded values back by instrument name. A ManualClock feeds the plugin's time source,
 * so expected durations are exact numbers.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/metrics_runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/metrics/operation_telemetry.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"
#include "sdk/qiz-forgix-runtime/tests/recording_telemetry.hpp"
#include "sdk/qiz-forgix-telemetry/detail/global_state.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::runtime::client::metrics {
namespace {

using namespace std::chrono_literals;
using orchestrator::testing::OperationSetup;
using orchestrator::testing::Reply;
using orchestrator::testing::ScriptedHttpClient;
using orchestrator::testing::Started;
using orchestrator::testing::StatusError;
using runtime_api::ShouldAttempt;
using telemetry::testing::RecordedValue;
using telemetry::testing::RecordingTelemetry;
using Result = std::expected<std::string, runtime_api::SdkError<StatusError>>;

constexpr const char* kCall = "forgix.client.call.duration";
constexpr const char* kAttempt = "forgix.client.call.attempt.duration";
constexpr const char* kAcquire = "forgix.client.http.connections.acquire_duration";
constexpr const char* kRequestSize = "forgix.client.call.request.size";
constexpr const char* kResponseSize = "forgix.client.call.response.size";

// The plugin reads time through the caller's manual clock, so a test that advances that clock by
// 1s sees exactly 1.0 in a duration.
runtime_api::SharedRuntimePlugin metrics_plugin(kelvo::platform::async::ManualClock& clock) {
  auto plugin = MetricsRuntimePluginBuilder()
                    .with_service_name("test-service")
                    .with_operation_name("get")
                    .with_scope("test-scope")
                    .with_time_source(async::SharedTimeSource::make<async::SystemTimeSource>(clock))
                    .build();
  return runtime_api::SharedRuntimePlugin(std::make_shared<const MetricsRuntimePlugin>(std::move(*plugin)));
}

// Turns a missing attribute into nullopt, so a test can assert absence with the same equality
// check it uses for a value.
std::optional<telemetry::AttributeValue> attribute(const RecordedValue& value, const std::string& name) {
  const auto* found = value.attributes.get(name);
  return found ? std::optional(*found) : std::nullopt;
}

// Reads the request body to its end, reports a connection acquisition when
// told to, and answers 200 with `response_body`.
class DrainingClient final : public runtime_api::HttpClient,
                             public runtime_api::HttpConnector,
                             public std::enable_shared_from_this<DrainingClient> {
 public:
  // A nullopt acquisition means that call() reports nothing, which is different from reporting a
  // zero duration.
  DrainingClient(std::optional<types::Duration> acquisition, std::string response_body)
      : acquisition_(acquisition), response_body_(std::move(response_body)) {}

  std::string debug() const override { return "DrainingClient"; }
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings&,
                                                  const runtime_api::RuntimeComponents&,
                                                  const kelvo::platform::log::Span&) const override {
    // shared_from_this() needs the client to be owned by a shared_ptr already; on a stack object
    // it would throw std::bad_weak_ptr.
    return runtime_api::SharedHttpConnector(shared_from_this());
  }
  kelvo::platform::Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest request) const override {
    using runtime_api::client::http::telemetry::CaptureHttpAttemptTelemetry;
    // The capture travels in the request's extensions and is looked up by type. A report needs
    // both the capture and a configured duration.
    if (const auto* capture = request.extensions.get<CaptureHttpAttemptTelemetry>(); capture && acquisition_) {
      capture->set_connection_acquire_duration(*acquisition_);
    }
    // The test operation's body is held in memory.
    EXPECT_TRUE(request.body.bytes().has_value());
    (void)co_await types::collect_body(request.body.take());
    // The response is built only after the request body has been read to its end, so the whole
    // body has been transferred by the time an answer exists.
    runtime_api::HttpResponse response;
    response.status = 200;
    response.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from(response_body_));
    co_return response;
  }

 private:
  std::optional<types::Duration> acquisition_;
  std::string response_body_;
};

// Replaces the request body before the first attempt, and hides the
// operation's Metadata when told to.
class RequestShaper final : public runtime_api::Intercept {
 public:
  RequestShaper(std::string body, bool hide_metadata) : body_(std::move(body)), hide_metadata_(hide_metadata) {}
  std::string debug() const override { return "RequestShaper"; }
  std::string_view name() const override { return "RequestShaper"; }
  // This hook runs ahead of the retry loop, so the metadata is already gone when the first attempt
  // starts.
  runtime_api::HookResult read_before_execution(runtime_api::ReadInputView, Bag& cfg) const override {
    if (hide_metadata_) cfg.interceptor_state().unset<runtime_api::Metadata>();
    return {};
  }
  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut view, const Components&,
                                                   Bag&) const override {
    view.request_mut().body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from(body_));
    return {};
  }
  // The mask must name the same hooks that this class overrides; keep the two in step when adding
  // or removing one.
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ReadBeforeExecution) |
           runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop);
  }

 private:
  std::string body_;
  bool hide_metadata_;
};

TEST(ForgixClientMetrics, PluginMakesTheFiveInstrumentsOrNoLayerWithoutAProvider) {
  RecordingTelemetry telemetry;
  kelvo::platform::async::ManualClock clock;
  const auto plugin = metrics_plugin(clock);
  const auto layer = plugin->config();
  ASSERT_TRUE(layer);
  EXPECT_EQ((*layer)->name(), "Metrics");
  ASSERT_NE((*layer)->load<runtime_api::Metadata>(), nullptr);
  EXPECT_EQ((*layer)->load<runtime_api::Metadata>()->service, "test-service");
  EXPECT_NE((*layer)->load<OperationTelemetry>(), nullptr);

  // Listed in creation order, since the loop below compares entry by entry.
  const std::vector<std::array<std::string, 3>> expected{
      {kCall, "Overall call duration (including retries and time to send or receive request and response body)", "s"},
      {kAttempt,
       "The time it takes to connect to the service, send the request, and get back HTTP status code and headers "
       "(including time queued waiting to be sent)",
       "s"},
      {kAcquire, "Time spent acquiring the connection that accepted the request", "s"},
      {kRequestSize, "Size of the transferred request body, in bytes", "By"},
      {kResponseSize, "Size of the transferred response body, in bytes", "By"},
  };
  const auto created = telemetry.created();
  // Fatal on a mismatch, so the loop cannot index past the end of created.
  ASSERT_EQ(created.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(created[i].name, expected[i][0]);
    EXPECT_EQ(created[i].description, expected[i][1]);
    EXPECT_EQ(created[i].unit, expected[i][2]);
  }

  // A provider that cannot be obtained (a writer holds it) gives no layer.
  std::unique_lock writer(telemetry::detail::global_state().lock);
  // The lock is held by this same thread, so config() has to give up instead of waiting, or the
  // test would hang. The plugin returned a layer earlier, which shows that the provider is looked
  // up again on each call. The writer is declared last and therefore releases the lock before
  // telemetry is destroyed.
  EXPECT_FALSE(plugin->config());
}

TEST(ForgixClientMetrics, EachAttemptAndTheCallAreTimedWithTheLastStatusAndErrorType) {
  RecordingTelemetry telemetry;
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  orchestrator::testing::ScriptedStrategy::Script script;
  // Two Yes answers followed by No give three attempts: the first try and two retries.
  script.retry = {ShouldAttempt{ShouldAttempt::Yes{}}, ShouldAttempt{ShouldAttempt::Yes{}}, ShouldAttempt{ShouldAttempt::No{}}};
  setup.strategy = std::make_shared<orchestrator::testing::ScriptedStrategy>(std::move(script));
  // The single scripted reply serves all three attempts, each taking 1s and ending in a 503.
  setup.http = std::make_shared<ScriptedHttpClient>(clock, std::vector<Reply>{Reply::with(503, "busy", 1s)});
  setup.more_plugins.push_back(metrics_plugin(clock));
  const auto op = make_operation(setup);

  Started<Result> run(io, op.invoke("/path"));
  // One step of 1s per attempt. Nothing else consumes time, so the call lasts 3 x 1s = 3s.
  for (int i = 0; i < 3; ++i) run.advance(clock, 1s);
  ASSERT_TRUE(run.done());
  ASSERT_FALSE(run.get());

  const auto attempts = telemetry.values(kAttempt);
  ASSERT_EQ(attempts.size(), 3u);
  // The index is 64-bit signed to match the attribute's integer type. Attempt numbers start at 1,
  // so i = 0 expects 1.
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(attempts[i].value, 1.0);
    EXPECT_EQ(attribute(attempts[i], "attempt"), telemetry::AttributeValue(i + 1));
    EXPECT_EQ(attribute(attempts[i], "rpc.service"), telemetry::AttributeValue("test-service"));
    EXPECT_EQ(attribute(attempts[i], "rpc.method"), telemetry::AttributeValue("get"));
  }
  const auto calls = telemetry.values(kCall);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_DOUBLE_EQ(calls[0].value, 3.0);
  EXPECT_EQ(attribute(calls[0], "error.type"), telemetry::AttributeValue("operation"));
  EXPECT_EQ(attribute(calls[0], "http.status_code"), telemetry::AttributeValue(std::int64_t{503}));
  // The attempt number belongs to the per-attempt values; the call's single value covers all
  // three.
  EXPECT_EQ(attribute(calls[0], "attempt"), std::nullopt);
  // The scripted client reports no connection acquisition.
  EXPECT_TRUE(telemetry.values(kAcquire).empty());
}

struct BodyCase {
  const char* name;
  std::string request_body;
  std::optional<types::Duration> acquisition;
  bool hide_metadata;
};

TEST(ForgixClientMetrics, BodySizesAcquisitionAndMissingMetadata) {
  // The cases cover a 10-byte body with a 0.25s acquisition, an empty body with none, and a 3-byte
  // body with a 1s acquisition but no metadata.
  const BodyCase cases[] = {
      {"ten_bytes_with_acquisition", "0123456789", types::Duration{0, 250'000'000}, false},
      {"empty_body_without_acquisition", "", std::nullopt, false},
      {"no_metadata", "abc", types::Duration{1, 0}, true},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder per case keeps the counts below limited to one operation.
    RecordingTelemetry telemetry;
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    OperationSetup setup(clock);
    auto client = std::make_shared<DrainingClient>(c.acquisition, "four");
    // The lambda captures client and the case by reference; both outlive setup and op within the
    // iteration.
    setup.extra = [&](types::Layer&, runtime_api::RuntimeComponentsBuilder& components) {
      components.with_http_client(runtime_api::SharedHttpClient(std::shared_ptr<const runtime_api::HttpClient>(client)));
      components.with_interceptor(runtime_api::SharedInterceptor::make<RequestShaper>(c.request_body, c.hide_metadata));
    };
    setup.more_plugins.push_back(metrics_plugin(clock));
    const auto op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    ASSERT_TRUE(result) << types::debug_string(result.error());

    const auto requests = telemetry.values(kRequestSize);
    ASSERT_EQ(requests.size(), 1u);
    // An empty body still yields one value, 0, rather than no value.
    EXPECT_EQ(requests[0].value, double(c.request_body.size()));
    const auto responses = telemetry.values(kResponseSize);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].value, 4.0);
    // Without metadata the size is still recorded, but it carries no method name.
    EXPECT_EQ(attribute(responses[0], "rpc.method"),
              c.hide_metadata ? std::nullopt : std::optional(telemetry::AttributeValue("get")));

    const auto acquired = telemetry.values(kAcquire);
    ASSERT_EQ(acquired.size(), c.acquisition ? 1u : 0u);
    if (c.acquisition) {
      // Dividing by the double 1e9 keeps the fraction: 0 + 250'000'000 / 1e9 = 0.25.
      EXPECT_DOUBLE_EQ(acquired[0].value, c.acquisition->seconds + c.acquisition->nanos / 1e9);
      EXPECT_FALSE(acquired[0].has_attributes);
    }
    // Unlike the sizes and the acquisition time, the two durations are dropped altogether when the
    // metadata is hidden.
    EXPECT_EQ(telemetry.values(kAttempt).size(), c.hide_metadata ? 0u : 1u);
    EXPECT_EQ(telemetry.values(kCall).size(), c.hide_metadata ? 0u : 1u);
  }
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::metrics
