/*
 * Runs whole operations through the orchestrator to check the user agent value that the
 * interceptor sends in two headers, or the error that stops the request. Most tests go through
 * run_operation, which installs a recording HTTP client, and check_case compares what the client
 * saw with expected_base plus the case's own ending. The last test swaps in the default HTTP
 * client and a loopback server to see the headers as they arrive over a connection.
 */
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-credential-types/credential_feature.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"
#include "sdk/qiz-runtime/user_agent/features.hpp"
#include "sdk/qiz-runtime/user_agent/interceptor/user_agent_interceptor.hpp"
#include "sdk/qiz-runtime/user_agent/qiz_user_agent.hpp"

namespace qiz::runtime::user_agent::interceptor {
namespace {

namespace runtime_api = forgix::runtime_api;
namespace types = forgix::types;
using forgix::runtime::client::orchestrator::testing::OperationSetup;
using forgix::runtime::client::orchestrator::testing::StatusError;
using kelvo::platform::Awaitable;
using Result = std::expected<std::string, runtime_api::SdkError<StatusError>>;

// Answers 200 and keeps the user-agent headers of each request; reports
// `metadata` as its connector.
class HeaderRecordingClient final : public runtime_api::HttpClient,
                                    public runtime_api::HttpConnector,
                                    public std::enable_shared_from_this<HeaderRecordingClient> {
 public:
  // Lists, because a header may occur several times in a request and both the number and the order
  // of its values are checked.
  struct Sent {
    std::vector<std::string> user_agent;
    std::vector<std::string> vrx_user_agent;
  };

  explicit HeaderRecordingClient(std::optional<runtime_api::ConnectorMetadata> metadata)
      : metadata_(std::move(metadata)) {}

  // runtime_api::HttpClient
  std::string debug() const override { return "HeaderRecordingClient"; }
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings&,
                                                  const runtime_api::RuntimeComponents&,
                                                  const kelvo::platform::log::Span&) const override {
    // The client is its own connector. shared_from_this throws unless a shared_ptr already owns
    // the object, so it has to be created with make_shared.
    return runtime_api::SharedHttpConnector(shared_from_this());
  }
  std::optional<runtime_api::ConnectorMetadata> connector_metadata() const override { return metadata_; }

  // runtime_api::HttpConnector
  Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest request) const override {
    // Copies the values into strings of their own, since the request is gone once the call has
    // finished.
    auto texts = [&](std::string_view name) {
      std::vector<std::string> values;
      for (const auto& value : request.headers.get_all(name)) values.emplace_back(value.as_str());
      return values;
    };
    {
      // Held only while recording, and released before the coroutine returns its response.
      std::lock_guard lock(mutex_);
      sent_.push_back({texts("user-agent"), texts("x-vrx-user-agent")});
    }
    runtime_api::HttpResponse response;
    response.status = 200;
    response.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes::copy_from("ok"));
    co_return response;
  }

  std::vector<Sent> sent() const {
    // Returns a copy made under the lock, so the caller can read it without holding anything.
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::optional<runtime_api::ConnectorMetadata> metadata_;
  // Mutable, like the list below, because call is const but has to record the request.
  mutable std::mutex mutex_;
  mutable std::vector<Sent> sent_;
};

// Gives every request a user-agent value before the first attempt.
class ExistingUserAgent final : public runtime_api::Intercept {
 public:
  std::string debug() const override { return "ExistingUserAgent"; }
  std::string_view name() const override { return "ExistingUserAgent"; }
  runtime_api::HookResult modify_before_retry_loop(runtime_api::RequestViewMut view, const Components&,
                                                   Bag&) const override {
    (void)view.request_mut().headers.append("user-agent", runtime_api::HeaderValue::from_static("existing/1"));
    return {};
  }
  // Names the one hook overridden above, so the two have to change together.
  std::uint32_t overridden_hooks() const override { return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeRetryLoop); }
};

// One operation and its outcome. The cases use designated initializers, which must follow the
// order of these fields, and whatever a case leaves out keeps its default. A null config adds
// nothing, and warnings counts only the interceptor's own records.
struct Case {
  const char* name;
  std::function<void(types::Layer&)> config = nullptr;
  std::optional<runtime_api::ConnectorMetadata> connector = std::nullopt;
  std::map<std::string, std::string> env = {};
  // The value after the base segments, or the text of the error in the
  // failure's source chain.
  std::string expected = {};
  bool fails = false;
  std::size_t warnings = 0;
};

// The segments every value starts with, for service svc 1.2.3.
std::string expected_base() {
  // The language version is taken from a real agent, so the tests don't have to spell it out. The
  // other segments are literals and must be updated here when the SDK version changes.
  const auto agent = QizUserAgent::new_from_environment(types::Env::from_map({}), {});
  return "qiz-sdk-cpp/1.7.0 ua/2.1 api/svc/1.2.3 os/linux lang/cpp/" + std::string(agent.language_metadata.version);
}

// Starts at the first cause, not at the error itself, and wants the whole text to be equal, not
// just a part of it.
bool chain_contains(const runtime_api::SdkError<StatusError>& error, std::string_view text) {
  for (const types::SdkError* cause = error.source(); cause; cause = cause->source()) {
    if (cause->display() == text) return true;
  }
  return false;
}

// Keeps what was sent beside the result, so that a failed operation can also be shown to have sent
// nothing.
struct OperationRun {
  Result result;
  std::vector<HeaderRecordingClient::Sent> sent;
  std::size_t warnings;
};

// `user_agent`: the interceptor to use instead of a fresh one.
OperationRun run_operation(const Case& c, bool existing_user_agent = false,
                           std::optional<runtime_api::SharedInterceptor> user_agent = std::nullopt) {
  // Captures from the start, at warn level, as the warnings are counted after the operation has
  // finished.
  kelvo::platform::testing::LogCapture logs("warn");
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  OperationSetup setup(clock);
  // Kept here as well as in the operation, because the recorded headers are read from it at the
  // end.
  auto client = std::make_shared<HeaderRecordingClient>(c.connector);
  // Captures by reference, which works because the operation is built and run before this function
  // returns. It has to be set before make_operation uses the setup.
  setup.extra = [&](types::Layer& config, runtime_api::RuntimeComponentsBuilder& components) {
    config.store_put(ApiMetadata{"svc", "1.2.3"});
    // Comes after the metadata above, so a case could also replace that.
    if (c.config) c.config(config);
    components.with_http_client(runtime_api::SharedHttpClient(std::shared_ptr<const runtime_api::HttpClient>(client)));
    // With an interceptor passed in, the case's env has no effect, since it is only used to build
    // a fresh one.
    components.with_interceptor(
        user_agent ? *user_agent
                   : runtime_api::SharedInterceptor::make<UserAgentInterceptor>(types::Env::from_map(c.env)));
    if (existing_user_agent) components.with_interceptor(runtime_api::SharedInterceptor::make<ExistingUserAgent>());
  };
  const auto op = make_operation(setup);
  Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
  std::size_t warnings = 0;
  // Adds one for each record whose target is the interceptor, so warnings from elsewhere don't
  // count.
  for (const auto& line : logs.lines()) warnings += line.target == "qiz_runtime::user_agent::interceptor";
  return {std::move(result), client->sent(), warnings};
}

// Runs one case and checks either the failure or the sent value. A failed ASSERT only leaves this
// function, so the loops that call it go on with their next case.
void check_case(const Case& c, std::optional<runtime_api::SharedInterceptor> user_agent = std::nullopt) {
  const OperationRun run = run_operation(c, false, std::move(user_agent));
  EXPECT_EQ(run.warnings, c.warnings);
  // The warnings are compared before this branch, so they are checked for failing cases too.
  if (c.fails) {
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(chain_contains(run.result.error(), c.expected)) << types::debug_string(run.result.error());
    // The failure has to come before the connector is called, so no request may have been
    // recorded.
    EXPECT_TRUE(run.sent.empty());
    return;
  }
  ASSERT_TRUE(run.result) << types::debug_string(run.result.error());
  // Exactly one attempt is expected, which also makes the index below valid.
  ASSERT_EQ(run.sent.size(), 1u);
  const std::string value = expected_base() + c.expected;
  // Comparing whole lists means that each header must occur exactly once, with the same value in
  // both.
  EXPECT_EQ(run.sent[0].user_agent, std::vector<std::string>{value});
  EXPECT_EQ(run.sent[0].vrx_user_agent, std::vector<std::string>{value});
}

template <class Feature>
std::function<void(types::Layer&)> features(std::vector<std::uint8_t> values) {
  // Captures the numbers by copy, since the function runs long after the argument is gone.
  return [values](types::Layer& config) {
    // Appending keeps the earlier entries, so a case can store several features of one type, and
    // their order is preserved.
    for (const auto value : values) config.store_append(Feature{value});
  };
}

std::function<void(types::Layer&)> frameworks(std::vector<FrameworkMetadata> entries) {
  // Owns its copy of the entries for the same reason as in features, and appends them so that
  // duplicates reach the interceptor.
  return [entries](types::Layer& config) {
    for (const auto& entry : entries) config.store_append(entry);
  };
}

// Two more than the ten that are kept, named f0 to f11 so that the expected value shows which ones
// were dropped.
std::vector<FrameworkMetadata> twelve_frameworks() {
  std::vector<FrameworkMetadata> entries;
  for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i), std::nullopt});
  return entries;
}

// Has to match to the letter, double spaces included, as chain_contains compares the complete
// text.
const std::string kInvalidMetadata =
    "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' |  '\\'' |  "
    "'*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";

TEST(QizRuntimeUserAgentInterceptor, SendsTheValueOrFailsTheAttempt) {
  // Each expected ending begins with a space because it is joined straight onto the base. Of the
  // three frameworks the third equals the first and is dropped, while "a" without a version
  // differs from "a/1" and stays. Twelve frameworks lose two entries but give a single warning. A
  // connector name with a space and a line feed from the environment both fail the operation.
  const Case cases[] = {
        Case{.name = "nothing_configured", .expected = " md/internal"},
        Case{.name = "framework_duplicates_dropped",
             .config = frameworks({{"a", "1"}, {"a", std::nullopt}, {"a", "1"}}),
             .expected = " lib/a/1 lib/a md/internal"},
        Case{.name = "twelve_frameworks_keep_ten",
             .config = frameworks(twelve_frameworks()),
             .expected = " lib/f0 lib/f1 lib/f2 lib/f3 lib/f4 lib/f5 lib/f6 lib/f7 lib/f8 lib/f9 md/internal",
             .warnings = 1},
        Case{.name = "framework_then_sdk_features",
             .config =
                 [](types::Layer& config) {
                   // features returns a function, which is applied to the layer at once; this is
                   // how one case stores features of two types.
                   features<FrameworkFeature>({4, 0})(config);
                   features<SdkFeature>({6})(config);
                 },
             .expected = " m/B,E,N md/internal"},
        Case{.name = "credential_features_oldest_first_after_the_others",
             .config =
                 [](types::Layer& config) {
                   // Stored before the SDK feature yet written after it: 6 gives N, then 18 and 1
                   // give 0 and e in the order they were appended.
                   features<credential_types::CredentialFeature>({18, 1})(config);
                   features<SdkFeature>({6})(config);
                 },
             .expected = " m/N,0,e md/internal"},
        Case{.name = "feature_recorded_twice_counts_once",
             .config = features<SdkFeature>({6, 6}),
             .expected = " m/N md/internal"},
        Case{.name = "connector_with_version",
             .config = [](types::Layer& config) { config.store_put(AppName{"svc"}); },
             .connector = runtime_api::ConnectorMetadata{"x", "1.0"},
             .expected = " md/http#x-1.0 app/svc md/internal"},
        Case{.name = "connector_without_version",
             .connector = runtime_api::ConnectorMetadata{"x", std::nullopt},
             .expected = " md/http#x md/internal"},
        Case{.name = "connector_name_with_space",
             .connector = runtime_api::ConnectorMetadata{"x y", std::nullopt},
             .expected = kInvalidMetadata,
             .fails = true},
        Case{.name = "exec_env_with_line_feed",
             .env = {{"QIZ_EXECUTION_ENV", "a\nb"}},
             .expected = "QizUserAgent generated an invalid HTTP header value. This is a bug. Please file an issue.",
             .fails = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_case(c);
  }
}

// One interceptor renders for every operation of a client: a change in any
// input gives a new value, and going back gives the old one again.
TEST(QizRuntimeUserAgentInterceptor, OneInterceptorFollowsEachOperationsInputs) {
  // Built with an empty environment, and used in place of a fresh interceptor for every case
  // below.
  const auto shared = runtime_api::SharedInterceptor::make<UserAgentInterceptor>(types::Env::from_map({}));
  // The order matters, as each case follows on from the one before. The first two repeat the same
  // inputs, and later ones change a single input or go back to none, so a value wrongly carried
  // over would show. The failing connector comes just before the last case to prove that an error
  // leaves nothing behind.
  const Case cases[] = {
      Case{.name = "nothing", .expected = " md/internal"},
      Case{.name = "nothing_again", .expected = " md/internal"},
      Case{.name = "feature", .config = features<SdkFeature>({6}), .expected = " m/N md/internal"},
      Case{.name = "other_feature", .config = features<SdkFeature>({0}), .expected = " m/P md/internal"},
      Case{.name = "connector",
           .connector = runtime_api::ConnectorMetadata{"x", std::nullopt},
           .expected = " md/http#x md/internal"},
      Case{.name = "connector_version",
           .connector = runtime_api::ConnectorMetadata{"x", "1.0"},
           .expected = " md/http#x-1.0 md/internal"},
      Case{.name = "app_name",
           .config = [](types::Layer& config) { config.store_put(AppName{"svc"}); },
           .expected = " app/svc md/internal"},
      Case{.name = "framework", .config = frameworks({{"a", "1"}}), .expected = " lib/a/1 md/internal"},
      Case{.name = "bad_connector",
           .connector = runtime_api::ConnectorMetadata{"x y", std::nullopt},
           .expected = kInvalidMetadata,
           .fails = true},
      Case{.name = "nothing_at_last", .expected = " md/internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_case(c, shared);
  }
}

// The value that was there first stays in front and the interceptor adds its own as a second one.
// The other header had no earlier value, so it holds just the generated one.
TEST(QizRuntimeUserAgentInterceptor, ExistingUserAgentValueIsKept) {
  const OperationRun run = run_operation(Case{.name = "existing"}, /*existing_user_agent=*/true);
  ASSERT_TRUE(run.result) << types::debug_string(run.result.error());
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(run.sent[0].user_agent, (std::vector<std::string>{"existing/1", expected_base() + " md/internal"}));
  EXPECT_EQ(run.sent[0].vrx_user_agent, std::vector<std::string>{expected_base() + " md/internal"});
}

TEST(QizRuntimeUserAgentInterceptor, WithoutApiMetadataNothingIsSentAndWithItBothHeadersArrive) {
  using LoopbackServer = kelvo::platform::http::testing::LoopbackServer;
  for (const bool with_api_metadata : {true, false}) {
    SCOPED_TRACE(with_api_metadata ? "with" : "without");
    boost::asio::io_context io;
    kelvo::platform::async::ManualClock clock;
    // Shares io with the operation, so running the operation also drives the server.
    LoopbackServer server(io, clock);
    OperationSetup setup(clock);
    forgix::http_client::ConnectorBuilder connector;
    connector.clock = &clock;
    // Switches proxies off, so the request goes straight to the loopback server whatever the host
    // has configured.
    connector.proxy = forgix::http_client::ProxyConfig{forgix::http_client::ProxyConfig::Disabled{}};
    setup.extra = [&](types::Layer& config, runtime_api::RuntimeComponentsBuilder& components) {
      // The only difference between the two rounds; everything else is set up the same way.
      if (with_api_metadata) config.store_put(ApiMetadata{"svc", "1.2.3"});
      components.with_http_client(runtime_api::SharedHttpClient::make<forgix::http_client::DefaultHttpClient>(4, connector))
          .with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<
                                  forgix::runtime::client::orchestrator::testing::StaticEndpoint>(server.url("")))
          .with_interceptor(runtime_api::SharedInterceptor::make<UserAgentInterceptor>(types::Env::from_map({})));
    };
    const auto op = make_operation(setup);
    Result result = kelvo::platform::testing::run(io, op.invoke("/path"));
    // Taken after the operation has ended, so it holds whatever reached the server in this round.
    const auto received = server.received();
    if (!with_api_metadata) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(chain_contains(result.error(),
                                 "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. "
                                 "This is a bug. Please file an issue."))
          << types::debug_string(result.error());
      // Nothing arrived at the server, so the missing metadata stopped the operation before any
      // request went out.
      EXPECT_TRUE(received.empty());
      continue;
    }
    ASSERT_TRUE(result) << types::debug_string(result.error());
    ASSERT_EQ(received.size(), 1u);
    std::map<std::string, std::string> headers;
    // A repeated name would keep only its last value here; the tests with the recording client
    // check how often each header occurs.
    for (const auto& header : received[0].headers) headers[header.name] = header.value;
    // The connector part comes from the default client's own metadata, as this test sets none.
    EXPECT_EQ(headers["user-agent"], expected_base() + " md/http#kelvo-http-1.x md/internal");
    // The check above has shown that user-agent is not empty, so two missing headers, which would
    // both read as empty, can't pass as equal.
    EXPECT_EQ(headers["x-vrx-user-agent"], headers["user-agent"]);
  }
}

}  // namespace
}  // namespace qiz::runtime::user_agent::interceptor
