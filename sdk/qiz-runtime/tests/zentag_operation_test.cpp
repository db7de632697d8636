// One operation through the orchestrator with the Zentag scheme and the
// standard interceptors, against an HTTP server on loopback.
#include <map>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"
#include "sdk/qiz-runtime/invocation_id/interceptor.hpp"
#include "sdk/qiz-runtime/recursion_detection/interceptor.hpp"
#include "sdk/qiz-runtime/request_info/interceptor.hpp"
#include "sdk/qiz-runtime/service_clock_skew/interceptor.hpp"
#include "sdk/qiz-runtime/tests/zentag_signer_fixture.hpp"
#include "sdk/qiz-zentag/tests/botan_reference.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
namespace orchestration = qiz::forgix::runtime::client::orchestrator;
using kelvo::platform::Awaitable;
using qiz::zentag::testing::credentials_identity;

// 2024-01-02T10:00:00Z on the client's clock; the server is five minutes ahead.
constexpr std::int64_t kClientStart = 1704189600;
// Sent with both answers. It is 300 seconds later than kClientStart, and that difference is the
// skew the second attempt has to apply.
constexpr std::string_view kServerDate = "Tue, 02 Jan 2024 10:05:00 GMT";

using RecordedRequest = std::map<std::string, std::string>;  // lower-case name -> value, plus ":target"

// Answers 503 with the server's Date, then 200, on one connection at a time.
Awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, std::vector<RecordedRequest>& recorded) {
  // Both loops test the same count, so the coroutine finishes once the second answer is written.
  // The outer loop accepts again if the client closes its connection between attempts; the inner
  // one serves further requests on a connection kept open.
  while (recorded.size() < 2) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Lives as long as the connection, because a read may take in bytes beyond the current message
    // and the next read needs them.
    boost::beast::flat_buffer buffer;
    while (recorded.size() < 2) {
      beast_http::request<beast_http::string_body> request;
      boost::system::error_code error;
      // Redirecting the error turns a closed connection into a code instead of an exception, so
      // the server can go back to accepting.
      co_await beast_http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
      // A header name cannot contain a colon, so this key cannot clash with a real header.
      RecordedRequest fields{{":target", std::string(request.target())}};
      // Names are lowered because expected_authorization() looks them up as SignedHeaders spells
      // them. If a header is repeated, its last value is kept.
      for (const auto& field : request)
        fields[boost::algorithm::to_lower_copy(std::string(field.name_string()))] = std::string(field.value());
      recorded.push_back(std::move(fields));
      // The request has already been recorded, so a size of 1 means this is the first one and gets
      // the 503.
      beast_http::response<beast_http::string_body> response(
          recorded.size() == 1 ? beast_http::status::service_unavailable : beast_http::status::ok, 11);
      response.set(beast_http::field::date, kServerDate);
      response.body() = recorded.size() == 1 ? "" : "done";
      // Sets the content length, also for the empty 503 body, so the client can tell where the
      // answer ends and may reuse the connection.
      response.prepare_payload();
      co_await beast_http::async_write(socket, response, asio::use_awaitable);
    }
  }
}

class CredentialsResolver final : public runtime_api::IdentityResolver {
 public:
  std::string debug() const override { return "CredentialsResolver"; }
  runtime_api::IdentityFuture resolve_identity(const runtime_api::RuntimeComponents&,
                                               const types::ConfigBag&) const override {
    // The future is complete when returned, so resolving the identity does not wait on anything.
    return runtime_api::IdentityFuture::ready(credentials_identity());
  }
};

class ZentagOption final : public runtime_api::AuthSchemeOptionResolver {
 public:
  std::string debug() const override { return "ZentagOption"; }
  runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult> resolve_auth_scheme_options(
      const runtime_api::AuthSchemeOptionResolverParams&, const types::ConfigBag&,
      const runtime_api::RuntimeComponents&) const override {
    // Offers one scheme, under the same id that zentag_operation() registers the identity resolver
    // with; the two must agree for credentials to be found.
    return runtime_api::NowOrLater<runtime_api::AuthSchemeOptionsResult>::ready(
        std::vector<runtime_api::AuthSchemeOption>{{{std::string(kZentagSchemeId)}, std::nullopt}});
  }
};

// Retries once without delay.
orchestration::testing::ScriptedStrategy::Script one_retry() {
  orchestration::testing::ScriptedStrategy::Script script;
  // Answers in the order they are given: Yes lets the second attempt follow the 503, and No rules
  // out a third.
  script.retry = {runtime_api::ShouldAttempt{runtime_api::ShouldAttempt::Yes{}},
                  runtime_api::ShouldAttempt{runtime_api::ShouldAttempt::No{}}};
  return script;
}

// The one clock drives both the sleeps and the time source, so signing dates and timeouts follow
// the test's time and not the machine's.
orchestration::testing::TestOperation zentag_operation(kelvo::platform::async::ManualClock& clock, std::string url) {
  types::Layer config("test");
  // Empty parameters for the two resolvers; ZentagOption ignores the ones it is given.
  config.store_put(runtime_api::AuthSchemeOptionResolverParams::erase(orchestration::testing::NoParams{}));
  config.store_put(runtime_api::EndpointResolverParams::erase(orchestration::testing::NoParams{}));
  config.store_put(config_for("us-east-1", "svc"));
  runtime_api::RetryConfig retry;
  // Shows up as max=3 in the request info header. How many attempts are really made is decided by
  // the script, which stops at two.
  retry.max_attempts = 3;
  config.store_put(retry);
  runtime_api::TimeoutConfig timeouts;
  // The ttl of the second request is made from this: the skew-corrected time plus ten seconds.
  timeouts.read_timeout = runtime_api::TimeoutSetting::set(types::Duration::from_secs(10));
  config.store_put(timeouts);

  runtime_api::RuntimeComponentsBuilder components("test");
  // The skew interceptor provides the correction that the signer and the ttl use on the retry.
  // Recursion detection gets an empty environment, so variables set on the machine running the
  // test cannot add a header. NoCache keeps identities from being reused between attempts.
  components.with_http_client(runtime_api::SharedHttpClient::make<qiz::forgix::http_client::DefaultHttpClient>(4u))
      .with_endpoint_resolver(
          runtime_api::SharedEndpointResolver::make<orchestration::testing::StaticEndpoint>(std::move(url)))
      .with_auth_scheme_option_resolver(runtime_api::SharedAuthSchemeOptionResolver::make<ZentagOption>())
      .with_auth_scheme(runtime_api::SharedAuthScheme::make<ZentagAuthScheme>())
      .with_identity_resolver({std::string(kZentagSchemeId)},
                              runtime_api::SharedIdentityResolver(std::make_shared<const CredentialsResolver>()))
      .with_identity_cache(runtime_api::SharedIdentityCache::make<qiz::forgix::runtime::client::identity::NoCache>())
      .with_retry_strategy(
          runtime_api::SharedRetryStrategy::make<orchestration::testing::ScriptedStrategy>(one_retry()))
      .with_interceptor(runtime_api::SharedInterceptor::make<service_clock_skew::ServiceClockSkewInterceptor>())
      .with_interceptor(runtime_api::SharedInterceptor::make<invocation_id::InvocationIdInterceptor>())
      .with_interceptor(runtime_api::SharedInterceptor::make<request_info::RequestInfoInterceptor>())
      .with_interceptor(runtime_api::SharedInterceptor::make<recursion_detection::RecursionDetectionInterceptor>(
          types::Env::from_map({})))
      .with_sleep_impl(qiz::forgix::async::SharedAsyncSleep::make<qiz::forgix::async::RuntimeSleep>(clock))
      .with_time_source(qiz::forgix::async::SharedTimeSource::make<qiz::forgix::async::SystemTimeSource>(clock));
  auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
  plugin->with_config(std::move(config).freeze()).with_runtime_components(std::move(components));

  orchestration::OperationBuilder builder;
  builder.service_name("svc")
      .operation_name("get")
      .runtime_plugin(runtime_api::SharedRuntimePlugin(std::move(plugin)))
      .serializer(runtime_api::SharedRequestSerializer::make<orchestration::testing::PathSerializer>())
      .deserializer(runtime_api::SharedResponseDeserializer::make<orchestration::testing::TextDeserializer>());
  return std::move(builder).build<std::string, std::string, orchestration::testing::StatusError>();
}

// The header signature of a recorded request, computed here: the canonical
// text is written out from the headers its SignedHeaders names.
std::string expected_authorization(const RecordedRequest& request) {
  // at() throws when a header is absent, so an unsigned request fails the test here instead of
  // comparing empty texts.
  const std::string& authorization = request.at("authorization");
  // 14 is the length of "SignedHeaders=", which puts the start on the first name; the list runs up
  // to the next comma.
  const auto signed_start = authorization.find("SignedHeaders=") + 14;
  const std::string signed_headers =
      authorization.substr(signed_start, authorization.find(',', signed_start) - signed_start);
  // Method, path and an empty query line. The target is copied as sent, so this holds for targets
  // without a query and with a path that needs no encoding, such as "/".
  std::string canonical = "GET\n" + request.at(":target") + "\n\n";
  // For "host;x-vrx-date", 15 characters long, start goes 0, 5, 16. The min() turns "no more
  // semicolons" into the end of the text, so the last name is still read and the next start lies
  // past the end.
  for (std::size_t start = 0; start <= signed_headers.size();) {
    const auto end = std::min(signed_headers.find(';', start), signed_headers.size());
    const std::string name = signed_headers.substr(start, end - start);
    canonical += name + ":" + request.at(name) + "\n";
    start = end + 1;
  }
  // The blank line closes the header block. The body itself is not recorded, so the hash is of the
  // fixed text that PathSerializer has to send.
  canonical += "\n" + signed_headers + "\n" + qiz::zentag::testing::botan_sha256_hex("payload");
  const std::string date_time = request.at("x-vrx-date");
  // The first eight characters are the day: "20240102T100500Z" gives "20240102". Since the date
  // comes from the request, this function accepts any signing time; the test checks the time
  // separately.
  const std::string date = date_time.substr(0, 8);
  return "QIZ4-HMAC-SHA256 Credential=AKID/" + date + "/us-east-1/svc/qiz4_request, SignedHeaders=" + signed_headers +
         ", Signature=" +
         qiz::zentag::testing::botan_signature(qiz::zentag::testing::kSecret, date, date_time, "us-east-1", "svc",
                                               canonical);
}

TEST(QizRuntimeZentagSigner, RetryAgainstAServerAheadSignsWithTheMeasuredSkew) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below for the URL. The acceptor
  // listens from here on, so the client can connect even before serve() has run.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  std::vector<RecordedRequest> recorded;
  // serve() holds references to the acceptor and the list, so both are declared first and outlive
  // it. It makes progress only while run() drives the io_context.
  asio::co_spawn(io, serve(acceptor, recorded), asio::detached);
  // Nothing in the test moves this clock, so a change in the signing date between attempts can
  // only come from the measured skew.
  kelvo::platform::async::ManualClock clock({},
                                            std::chrono::system_clock::time_point(std::chrono::seconds(kClientStart)));
  const auto operation =
      zentag_operation(clock, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));

  const auto result = kelvo::platform::testing::run(io, operation.invoke("/"));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "done");
  ASSERT_EQ(recorded.size(), 2u);
  const RecordedRequest& first = recorded[0];
  const RecordedRequest& second = recorded[1];
  EXPECT_EQ(first.at("x-vrx-date"), "20240102T100000Z");
  // No ttl yet: no answer has arrived, so there is no skew to correct the time with.
  EXPECT_EQ(first.at("vrx-sdk-request"), "attempt=1; max=3");
  EXPECT_EQ(second.at("x-vrx-date"), "20240102T100500Z");
  // 10:00:00 on the client plus 300 seconds of skew plus the ten-second read timeout gives
  // 10:05:10.
  EXPECT_EQ(second.at("vrx-sdk-request"), "ttl=20240102T100510Z; attempt=2; max=3");
  // The id belongs to the invocation, not the attempt, so a retry must repeat it.
  EXPECT_EQ(second.at("vrx-sdk-invocation-id"), first.at("vrx-sdk-invocation-id"));
  EXPECT_EQ(second.at("authorization"), expected_authorization(second));
}

}  // namespace
}  // namespace qiz::runtime::auth::zentag
