/*
 * Runs the "get" operation of the OPMS client over real HTTP against a metadata process on
 * loopback, which the whole suite shares. The suite starts that process and fetches one session
 * token from it; each test then builds a client whose auth scheme, identity, endpoint and retry
 * parts are small test classes defined here. A call takes the token from the resolver, the signer
 * puts it in a header, and the fixed endpoint sends the request to the process. Timeouts hang on a
 * manual clock, so a test decides when time passes instead of waiting for it.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "fakes/instance_metadata/testing/metadata_process.hpp"
#include "platform/async/clock.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/client/client.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime-api/timeout_config.hpp"
#include "sdk/qiz-forgix-runtime/client/identity/no_cache.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::config::opms::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace runtime_api = qiz::forgix::runtime_api;
using kelvo::fakes::instance_metadata::testing::MetadataProcess;
using namespace std::chrono_literals;

constexpr std::string_view kTokenHeader = "x-qiz-vx9-metadata-token";
// One id ties the auth parts together: the option names it, the scheme reports it, and the
// identity resolver is registered and looked up under it. If one of the places used another id,
// the scheme would find no resolver for its token.
const runtime_api::AuthSchemeId kTokenScheme{"test-session-token"};

// The session token the stand-in hands out, fetched once with a plain PUT.
std::string fetch_token(const asio::ip::tcp::endpoint& endpoint) {
  // Everything here blocks on a context of its own, so the suite can call it before any test's io_
  // exists. The connect, write and read overloads without an error code throw on failure, so a
  // process that does not answer properly stops the suite's setup.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(endpoint);
  // Beast writes the HTTP version as a number: 11 is HTTP/1.1, which needs the Host header set
  // next.
  http::request<http::empty_body> put(http::verb::put, "/latest/api/token", 11);
  put.set(http::field::host, "127.0.0.1");
  put.set("x-qiz-vx9-metadata-token-ttl-seconds", "21600");
  http::write(socket, put);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (response.result_int() != 200) throw std::runtime_error("token refused");
  return response.body();
}

// The payload carried inside the type-erased Identity. Its debug text is the type's name alone,
// which keeps the value out of anything that prints the identity's data.
struct Token {
  std::string value;
  friend std::string debug_text(const Token&) { return "Token"; }
};

// Hands out the token, or fails with the OpmsError given.
class TokenResolver final : public runtime_api::IdentityResolver {
 public:
  // The outcome is settled once, here. Both arms of the conditional are spelled out as
  // IdentityResult because an unexpected error and an Identity have no common type otherwise. The
  // nullopt leaves the identity without an expiry. When a failure is given, the token is ignored.
  TokenResolver(std::string token, std::optional<OpmsError> failure)
      : result_(failure ? runtime_api::IdentityResult(std::unexpected(types::box_error(std::move(*failure))))
                        : runtime_api::IdentityResult(
                              runtime_api::Identity(std::make_shared<const Token>(Token{std::move(token)}), std::nullopt))) {}
  std::string debug() const override { return "TokenResolver"; }
  runtime_api::IdentityFuture resolve_identity(const runtime_api::RuntimeComponents&,
                                               const types::ConfigBag&) const override {
    // Answers at once with the stored result, so repeated calls all see the same token or the same
    // error.
    return runtime_api::IdentityFuture::ready(result_);
  }

 private:
  runtime_api::IdentityResult result_;
};

// Appends the session token, marked sensitive.
class TokenSigner final : public runtime_api::Sign {
 public:
  std::string debug() const override { return "TokenSigner"; }
  // Reads the payload back by type and dereferences it unchecked, so the identity must be one that
  // TokenResolver made. Either step that can refuse, turning the text into a header value or
  // appending it, ends the signing with its error boxed.
  std::expected<void, types::BoxError> sign_http_request(runtime_api::HttpRequest& request,
                                                         const runtime_api::Identity& identity,
                                                         runtime_api::AuthSchemeEndpointConfig,
                                                         const runtime_api::RuntimeComponents&,
                                                         const types::ConfigBag&) const override {
    // The second argument marks the header value as sensitive. The first test below relies on this
    // when it searches the captured log lines for the token.
    auto value = runtime_api::HeaderValue::from_text(identity.data<Token>()->value, true);
    if (!value) return std::unexpected(types::box_error(std::move(value.error())));
    auto appended = request.headers.append(kTokenHeader, std::move(*value));
    if (!appended) return std::unexpected(types::box_error(std::move(appended.error())));
    return {};
  }
};

class TokenScheme final : public runtime_api::AuthScheme {
 public:
  std::string debug() const override { return "TokenScheme"; }
  runtime_api::AuthSchemeId scheme_id() const override { return kTokenScheme; }
  std::optional<runtime_api::SharedIdentityResolver> identity_resolver(
      const runtime_api::RuntimeComponents& components) const override {
    // The scheme holds no resolver of its own; it asks the components for the one that client()
    // registers under the same id.
    return components.identity_resolver(kTokenScheme);
  }
  // Returned by reference, so the signer is a member and lives as long as the scheme.
  const runtime_api::Sign& signer() const override { return signer_; }

 private:
  TokenSigner signer_;
};

class TokenOption final : public runtime_api::AuthSchemeOptionResolver {
 public:
  std::string debug() const override { return "TokenOption"; }
  runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
      const runtime_api::AuthSchemeOptionResolverParams&, const types::ConfigBag&,
      const runtime_api::RuntimeComponents&) const override {
    // Offers a single option, whatever the operation's parameters are, so there is no choice of
    // scheme to make.
    return runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>::ready(
        std::vector<runtime_api::AuthSchemeOption>{{kTokenScheme, std::nullopt}});
  }
};

class FixedEndpoint final : public runtime_api::EndpointResolver {
 public:
  explicit FixedEndpoint(std::string url) : url_(std::move(url)) {}
  std::string debug() const override { return "FixedEndpoint"; }
  // Ignores the parameters and always answers with the URL given at construction. That lets a test
  // aim a client at the metadata process or at a port where nothing listens.
  runtime_api::NowOrLater<runtime_api::EndpointResult> resolve_endpoint(
      const runtime_api::EndpointResolverParams&, const kelvo::platform::log::Span&) const override {
    types::Endpoint endpoint;
    endpoint.url = url_;
    return runtime_api::NowOrLater<runtime_api::EndpointResult>::ready(std::move(endpoint));
  }

 private:
  std::string url_;
};

// Fills the parameter slots that the two resolvers above ignore. The type carries no data, just
// the debug text.
struct Empty {
  friend std::string debug_text(const Empty&) { return "Empty"; }
};

// Takes only the port from the endpoint; the host is fixed, so the endpoint must be reachable on
// 127.0.0.1.
std::string url_of(const asio::ip::tcp::endpoint& endpoint) {
  return "http://127.0.0.1:" + std::to_string(endpoint.port());
}

class OpmsGet : public ::testing::Test {
 protected:
  // The order matters: the process needs the directory and the io_context, and the token is
  // fetched from the running process. The process id in the directory name keeps test runs going
  // on at the same time apart.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<std::filesystem::path>(std::filesystem::temp_directory_path() /
                                                   ("opms-get-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    metadata_io_ = std::make_unique<asio::io_context>();
    // Paths under "faults" misbehave in the named way. A path listed in neither part, such as
    // /latest/meta-data/missing, is answered with 404, which the failure test uses.
    metadata_ = std::make_unique<MetadataProcess>(MetadataProcess::start(*metadata_io_, *dir_, R"({
      "documents": {"/latest/meta-data/placement/region": "abc"},
      "faults": {"/bad-utf8": {"invalid_utf8": true}, "/hang": {"hang": true}, "/drop": {"drop": true}}})"));
    token_ = std::make_unique<std::string>(fetch_token(metadata_->endpoint()));
  }
  // Undoes the setup backwards: the process object goes before the io_context it was started on,
  // and the directory goes last, once nothing started here still uses it.
  static void TearDownTestSuite() {
    metadata_.reset();
    metadata_io_.reset();
    std::filesystem::remove_all(*dir_);
  }

  // A client of the "get" operation over test parts: the token scheme,
  // a fixed endpoint, one attempt, the timeouts given.
  Client client(std::string url, std::optional<std::chrono::seconds> read_timeout = 1s,
                std::optional<OpmsError> identity_failure = std::nullopt) {
    types::Layer config("test");
    // The operation expects parameters for both resolvers in its config. TokenOption and
    // FixedEndpoint never look at them, so an empty value is enough.
    config.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(Empty{}));
    config.store_put(runtime_api::EndpointResolverParams::erase(Empty{}));
    config.store_put(runtime_api::SensitiveOutput{});
    // The limits are staggered so that a test can tell which one ended the call: 1 s to connect, 1
    // s by default to read, 10 s for the attempt and 30 s for the whole operation. Advancing the
    // clock by 1 s can reach the first two but not the others. A nullopt read timeout is stored as
    // explicitly disabled, which is not the same as leaving it unset.
    runtime_api::TimeoutConfig timeouts;
    timeouts.connect_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(1));
    timeouts.read_timeout = read_timeout ? runtime_api::TimeoutSetting::set(types::Duration::from_secs(read_timeout->count()))
                                         : runtime_api::TimeoutSetting::disabled();
    timeouts.operation_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(30));
    timeouts.operation_attempt_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(10));
    config.store_put(timeouts);
    // The sleep and the time source both take clock_, so timeouts follow the manual clock and a
    // slow machine does not trigger them. NoCache and NoRetries keep a call to one identity lookup
    // and one attempt, so the first error is the one the test sees.
    runtime_api::RuntimeComponentsBuilder components("test");
    components
        .with_http_client(runtime_api::SharedHttpClient::make<qiz::forgix::http_client::DefaultHttpClient>(4u))
        .with_endpoint_resolver(runtime_api::SharedEndpointResolver::make<FixedEndpoint>(std::move(url)))
        .with_auth_scheme_option_resolver(runtime_api::SharedAuthSchemeOptionResolver::make<TokenOption>())
        .with_auth_scheme(runtime_api::SharedAuthScheme::make<TokenScheme>())
        .with_identity_resolver(kTokenScheme, runtime_api::SharedIdentityResolver(
                                                  std::make_shared<const TokenResolver>(*token_, identity_failure)))
        .with_identity_cache(runtime_api::SharedIdentityCache::make<qiz::forgix::runtime::client::identity::NoCache>())
        .with_retry_strategy(runtime_api::SharedRetryStrategy::make<runtime_api::testing::NoRetries>())
        .with_sleep_impl(qiz::forgix::async::SharedAsyncSleep::make<qiz::forgix::async::RuntimeSleep>(clock_))
        .with_time_source(qiz::forgix::async::SharedTimeSource::make<qiz::forgix::async::SystemTimeSource>(clock_));
    // All test parts travel in one plugin: the frozen layer as config and the builder as
    // components. Both are moved from, so neither may be touched after this.
    auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
    plugin->with_config(std::move(config).freeze()).with_runtime_components(std::move(components));
    return Client(build_get_operation({runtime_api::SharedRuntimePlugin(std::move(plugin))}));
  }

  // Drives io_ on the calling thread until the call is done, so the view passed as the path stays
  // valid throughout. It suits calls that end without the clock moving; a hanging one needs
  // get_after.
  std::expected<SensitiveString, OpmsError> get(const Client& client, std::string_view path) {
    return kelvo::platform::testing::run(io_, client.get(path));
  }

  // Runs `path` until the stand-in has seen it, then moves the clock on by `step`.
  std::expected<SensitiveString, OpmsError> get_after(const Client& client, std::string path,
                                                      std::chrono::seconds step) {
    // The process keeps its request log for the whole suite, so arrival shows as a change in the
    // count, not as a count of one. The count has to be taken before the call starts: if /hang was
    // seen twice before, the loop waits for a third.
    const std::size_t earlier = seen(path);
    // With use_future the coroutine's result lands in a future while this thread stays free to
    // drive io_ step by step. It makes no progress except while io_ is being run.
    auto future = asio::co_spawn(io_, kelvo::platform::testing::detail::optional_result(client.get(path)),
                                 asio::use_future);
    // Measured on the real steady clock, because clock_ stands still until it is advanced below
    // and could never end the wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen(path) == earlier) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("request never arrived");
      // Runs at most one handler and gives up after 20 ms, so the loop gets back to checking the
      // log and the deadline even when io_ has nothing ready.
      io_.run_one_for(20ms);
    }
    // Moved on only after the request has arrived. A step of 1 s taken earlier could run out the
    // connect timeout, which is also 1 s, and the test would see the wrong error.
    clock_.advance(step);
    // Has to come before get(): this thread is the one that runs io_, so a bare get() on an
    // unfinished future would block with nobody left to finish it.
    kelvo::platform::testing::detail::wait_for(io_, future, 10s);
    return std::move(*future.get());
  }

  // How many requests of `path` the stand-in has seen.
  static std::size_t seen(const std::string& path) {
    std::size_t count = 0;
    // Each comparison adds 0 or 1. An entry without a path reads as an empty string instead of
    // throwing, and so does not match a real path.
    for (const auto& request : metadata_->requests()) count += request.value("path", "") == path;
    return count;
  }

  static std::string url() { return url_of(metadata_->endpoint()); }

  // These two are new for every test, so time advanced in one test does not carry over into the
  // next. The static members below are shared by the suite.
  asio::io_context io_;
  kelvo::platform::async::ManualClock clock_;

  // Held by pointer so that they are created in SetUpTestSuite and released in TearDownTestSuite,
  // not during static initialization and destruction.
  static inline std::unique_ptr<std::filesystem::path> dir_;
  static inline std::unique_ptr<asio::io_context> metadata_io_;
  static inline std::unique_ptr<MetadataProcess> metadata_;
  static inline std::unique_ptr<std::string> token_;
};

TEST_F(OpmsGet, DocumentIsTheBodyExactlyAndItsDebugFormIsRedacted) {
  // Has to exist before the call, since it collects what is logged during its lifetime.
  kelvo::platform::testing::LogCapture logs;
  auto result = get(client(url()), "/latest/meta-data/placement/region");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->value(), "abc");
  EXPECT_EQ(types::debug_string(*result), "SensitiveString(\"** redacted **\")");
  // Guards against an empty success: the search for the token proves nothing unless the request
  // was really logged, so the transmit message must be among the captured lines.
  bool transmitted = false;
  for (const auto& line : logs.lines()) {
    transmitted = transmitted || line.message == "transmitting request";
    EXPECT_EQ(line.message.find(*token_), std::string::npos) << line.message;
    for (const auto& field : line.fields) {
      EXPECT_EQ(field.value.find(*token_), std::string::npos) << field.value;
    }
  }
  EXPECT_TRUE(transmitted);
}

TEST_F(OpmsGet, FailuresMapToOpmsErrors) {
  struct Case {
    const char* path;
    const char* variant;
    std::string text;  // the error's text, or its source's
  };
  // An empty text means that a source must be there but its wording is left open, since a dropped
  // connection is reported in the transport's words. The last two paths hold a blank and a control
  // character, and are refused as request targets.
  const Case cases[] = {
      {"/latest/meta-data/missing", "ErrorResponse", "error response from OPMS (code: 404). Response {"},
      {"/bad-utf8", "Unexpected", "OPMS returned invalid UTF-8"},
      {"/drop", "Unexpected", ""},
      {"/latest/meta data", "Unexpected", "the path is not a valid request target"},
      {"/latest/\x01", "Unexpected", "the path is not a valid request target"},
  };
  const Client metadata = client(url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = get(metadata, c.path);
    ASSERT_FALSE(result);
    const OpmsError& error = result.error();
    if (std::string_view(c.variant) == "ErrorResponse") {
      ASSERT_NE(error.as<OpmsError::ErrorResponse>(), nullptr);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // check. The text goes on with a dump of the response, which is not compared.
      EXPECT_EQ(error.to_string().rfind(c.text, 0), 0u) << error.to_string();
      continue;
    }
    // For this variant the interesting text is in the source, not in the error itself, so the
    // source is checked for presence before it is read.
    ASSERT_NE(error.as<OpmsError::Unexpected>(), nullptr) << debug_text(error);
    ASSERT_NE(error.source(), nullptr);
    if (!c.text.empty()) {
      EXPECT_EQ(error.source()->display(), c.text);
    }
  }
}

TEST_F(OpmsGet, DroppedConnectionIsTheTransportsOwnError) {
  auto result = get(client(url()), "/drop");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::Unexpected>(), nullptr);
  // A null downcast shows that the connector's wrapper was taken off and the source is the error
  // underneath.
  EXPECT_EQ(result.error().source()->downcast<runtime_api::ConnectorError>(), nullptr);
}

TEST_F(OpmsGet, NothingListeningIsUnexpectedWithTheIoErrorNotTheConnectorError) {
  // Port 0 lets the system pick a free port. The endpoint must be read while the acceptor is open;
  // after close() the port has no listener and a connection to it is refused.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
  const auto endpoint = closed.local_endpoint();
  closed.close();
  auto result = get(client(url_of(endpoint)), "/latest/meta-data/placement/region");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::Unexpected>(), nullptr) << debug_text(result.error());
  EXPECT_EQ(result.error().source()->downcast<runtime_api::ConnectorError>(), nullptr);
}

TEST_F(OpmsGet, HangingAnswerEndsAtTheReadTimeout) {
  // The step equals the read timeout exactly, so reaching the limit is enough to end the call. The
  // attempt's 10 s and the operation's 30 s are still far off, and the message names the limit
  // that fired.
  auto result = get_after(client(url(), 1s), "/hang", 1s);
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::Unexpected>(), nullptr) << debug_text(result.error());
  EXPECT_EQ(result.error().source()->display(), "HTTP read timeout occurred after 1s");
}

// An OpmsError raised while the identity is resolved comes out as its own variant with its source
// intact; it is not wrapped in Unexpected like the transport errors above.
TEST_F(OpmsGet, OpmsErrorFromTheIdentityPassesThroughUnchanged) {
  const OpmsError failure = OpmsError::FailedToLoadToken{types::text_error("token refused")};
  auto result = get(client(url(), 1s, failure), "/latest/meta-data/placement/region");
  ASSERT_FALSE(result);
  ASSERT_NE(result.error().as<OpmsError::FailedToLoadToken>(), nullptr) << debug_text(result.error());
  EXPECT_EQ(result.error().source()->display(), "token refused");
}

}  // namespace
}  // namespace qiz::config::opms::client
