// DescribeMountTargets: its endpoint parameters, retry classifiers,
// telemetry capture and span, and whole calls through the production
// plugins against a scripted stand-in of the service.
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/describe_mount_targets.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/bytes/bytes.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-config/opms/credentials/opms_credentials_provider.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-credential-types/provide_credentials.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor.hpp"
#include "sdk/qiz-forgix-runtime-api/interceptor_context.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_config.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/client_rate_limiter.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/retry_partition.hpp"
#include "sdk/qiz-forgix-runtime/client/retries/token_bucket.hpp"
#include "sdk/qiz-forgix-types/body_stream.hpp"
#include "sdk/qiz-forgix-types/sdk_body.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/fs_util/map_fs.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/default_resolver.hpp"
#include "sdk/qiz-sdk-yrs/config/settings.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/interceptors.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/response_deserializer.hpp"
#include "sdk/qiz-sdk-yrs/operation/describe_mount_targets/retry_classifiers.hpp"
#include "sdk/qiz-sdk-yrs/tests/loopback_http_client.hpp"

namespace qiz::sdk::yrs::describe_mount_targets {
namespace {

namespace http = kelvo::platform::http;
namespace runtime_api = forgix::runtime_api;
namespace types = forgix::types;
using ::testing::MatchesRegex;

// The stand-in's answer.
http::testing::LoopbackServer::Reply reply(std::uint16_t status, std::string_view body, std::string_view headers = "") {
  // `headers` goes in just before the blank line that ends the head, so every header passed must
  // bring its own CRLF. With none, `reply(500, "")` gives "HTTP/1.1 500 X", "Content-Length: 0"
  // and then the blank line at once. Content-Length is taken from `body`, so replies that need a
  // wrong length are written with `raw` instead.
  return http::testing::LoopbackServer::raw(
      fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), headers, body));
}

struct RetryCase {
  std::string name;
  std::vector<http::testing::LoopbackServer::Reply> replies;
  // Requests the server should have received by the end, the first one included: 2 means one
  // retry.
  std::size_t attempts;
  bool succeeds;

  // GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
  // otherwise dump the parameter's contents.
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

// Whole calls: the production client and plugins, the stand-in behind the
// loopback connector.
class YrsDescribeMountTargets : public ::testing::TestWithParam<RetryCase> {
 protected:
  // `more` applies after the loopback plugin; static credentials unless
  // `credentials` are given.
  Client client(std::optional<runtime_api::SharedRuntimePlugin> more = std::nullopt,
                std::optional<credential_types::SharedCredentialsProvider> credentials = std::nullopt) {
    config::ConfigBuilder builder;
    // The static values turn up again in the signing test: the key id in the `authorization`
    // header, the session token in `x-vrx-security-token`. `value_or` evaluates its argument
    // first, so the static provider is built even when `credentials` are given.
    builder.region(config::Region("us-east-1"))
        .credentials_provider(credentials.value_or(
            credential_types::SharedCredentialsProvider(std::make_shared<const credential_types::StaticCredentials>(
                credential_types::Credentials("AKIDEXAMPLE", "secret", "session-token", std::nullopt, "test")))))
        .behavior_version(config::BehaviorVersion::V2026_01_12)
        .runtime_plugin(testing::loopback_plugin(http_client));
    // Must stay after the loopback plugin: a plugin that carries an HTTP client of its own, as the
    // proxy cases do, relies on being applied later to take the loopback client's place.
    if (more) builder.runtime_plugin(std::move(*more));
    return Client::from_conf(std::move(builder).build());
  }

  DescribeMountTargetsResult call() {
    return kelvo::platform::testing::run(io, send(client(), DescribeMountTargetsInput{.file_system_id = "fs-12345678"}));
  }

  // Declaration order matters from here on: `server` keeps to `io` and `clock`, and `http_client`
  // asks `server` for its port. Members are built top to bottom and destroyed in reverse, so
  // moving one up would use another before it exists.
  boost::asio::io_context io;
  // Stands still unless a test advances it. `client()` does not pass it on; a call's sleeps and
  // time source run on it just when `driven_plugin` puts them there.
  kelvo::platform::async::ManualClock clock;
  http::testing::LoopbackServer server{io, clock};
  std::shared_ptr<const testing::LoopbackHttpClient> http_client =
      std::make_shared<const testing::LoopbackHttpClient>(server.port());
};

// The endpoint-parameters hook over a bag holding `region`.
std::expected<config::endpoint::Params, std::string> endpoint_params(std::optional<std::string> region) {
  // An absent region leaves the bag empty, which is not the same as storing "": the hook accepts
  // the first and refuses the second.
  types::ConfigBag bag;
  if (region) {
    types::Layer layer("test");
    layer.store_put(config::Region(*region));
    bag.push_shared_layer(std::move(layer).freeze());
  }
  // The input is a default one because the tested values come from the bag, not from the
  // operation's members.
  runtime_api::InterceptorContext context(runtime_api::Input::erase(DescribeMountTargetsInput{}));
  auto hooked = DescribeMountTargetsEndpointParamsInterceptor().read_before_execution(
      runtime_api::ReadInputView(context), bag);
  if (!hooked) {
    // Joins the error and its direct source into one line, so that a test can compare both the
    // general message and the reason with a single string.
    const auto& error = *hooked.error();
    return std::unexpected(error.display() + ": " + (error.source() ? error.source()->display() : "<none>"));
  }
  // The parameters are stored type-erased, so there are two ways to find nothing: no entry in the
  // bag, or an entry that holds another type. Both are reported as an error instead of being
  // dereferenced.
  const auto* stored = bag.load<runtime_api::EndpointResolverParams>();
  if (!stored || !stored->get<config::endpoint::Params>()) return std::unexpected("no parameters stored");
  return *stored->get<config::endpoint::Params>();
}

TEST_F(YrsDescribeMountTargets, EndpointParametersTakeOnlyHostNameRegions) {
  // The text before the first colon is the hook's own error, the rest is its source, joined as
  // `endpoint_params` does it.
  const std::string refused = "endpoint params could not be built: invalid value for field: `region` - must be a valid host label";
  // Each region is paired with the error expected, or nullopt where it should pass. A dot
  // separates labels, so "a.b-c.d0" is three good ones while "us..east-1" has an empty one in the
  // middle. The length limit is tried on both sides: 63 characters pass, 64 do not. An absent
  // region passes here, since the hook leaves that refusal to the endpoint rules.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"us-east-1", std::nullopt},
      {"a.b-c.d0", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {std::nullopt, std::nullopt},
      {"us/east-1", refused},
      {"us east-1", refused},
      {"us..east-1", refused},
      {std::string(64, 'a'), refused},
      {"-us-east-1", refused},
      {"", refused},
  };
  for (const auto& [region, error] : cases) {
    const auto params = endpoint_params(region);
    if (error) {
      // A region wrongly accepted shows up as "" and so differs from the expected text; reading
      // `error()` of a success would be undefined.
      EXPECT_EQ(params ? "" : params.error(), *error) << region.value_or("<absent>");
      continue;
    }
    ASSERT_TRUE(params) << params.error();
    EXPECT_EQ(params->region, region);
    // A bag with nothing but a region in it must not switch on any of the other parameters.
    EXPECT_FALSE(params->use_dual_stack || params->use_fips || params->endpoint);
  }

  // Without a region the rules themselves refuse.
  const auto resolver = config::endpoint::DefaultResolver::create();
  // Asserted, not expected, because the next line dereferences the resolver.
  ASSERT_TRUE(resolver);
  const auto resolved = resolver->resolve_endpoint(config::endpoint::Params{});
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().to_string(), "Invalid Configuration: Missing Region");
}

runtime_api::HttpResponse response(std::uint16_t status, std::string body,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  runtime_api::HttpResponse out{.status = status,
                                .headers = {},
                                .body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes(std::move(body)))};
  // A name or value that the header map refuses is recorded as a test failure here, so a typing
  // slip in a case does not pass for a response without that header.
  for (const auto& [name, value] : headers) EXPECT_TRUE(out.headers.append(name, value));
  return out;
}

// A context after an attempt whose response is `raw`, read as the operation reads it.
runtime_api::InterceptorContext attempt(runtime_api::HttpResponse raw, std::optional<std::int64_t> skew = std::nullopt) {
  runtime_api::InterceptorContext context(runtime_api::Input::erase(DescribeMountTargetsInput{}));
  // The skew travels as an extension of the response, where the clock skew classifier can find it,
  // so it has to be inserted before `raw` is moved into the context.
  if (skew) raw.extensions.insert(qiz::runtime::service_clock_skew::ResponseClockSkew{*skew});
  // The deserializer needs the response while it is still here; `set_response` below moves it
  // away. Its result decides what the context holds: a 200 with "{}" becomes an output, an error
  // status becomes an operation error with the response beside it.
  auto read = deserialize_response(raw, {});
  context.set_response(std::move(raw));
  if (read) {
    context.set_output_or_error(runtime_api::Output::erase(std::move(*read)));
  } else {
    context.set_output_or_error(
        std::unexpected(runtime_api::OrchestratorError::operation(runtime_api::Error::erase(std::move(read.error())))));
  }
  return context;
}

// For attempts that ended without a response, such as timeouts and connection failures: the
// context holds the error and no response is set.
runtime_api::InterceptorContext failed(runtime_api::OrchestratorError error) {
  runtime_api::InterceptorContext context(runtime_api::Input::erase(DescribeMountTargetsInput{}));
  context.set_output_or_error(std::unexpected(std::move(error)));
  return context;
}

// Everything but the kind is held constant, so differing verdicts on these errors come from the
// kind alone.
runtime_api::OrchestratorError connector_error(runtime_api::ConnectorErrorKind kind) {
  return runtime_api::OrchestratorError::connector(
      runtime_api::ConnectorError(std::move(kind), types::text_error("refused"), {runtime_api::ConnectionStatus::Unknown{}}));
}

std::vector<std::pair<std::string, std::string>> error_type(std::string code) { return {{"x-vorp-errortype", code}}; }

TEST_F(YrsDescribeMountTargets, ClassifiersJudgeFailedAttempts) {
  using Kind = runtime_api::ConnectorErrorKind;
  // Declared ahead of `cases`, which keeps references to them.
  const TransientErrorClassifier transient;
  const ModeledAsRetryableClassifier modeled;
  const QizErrorCodeClassifier codes;
  const ServiceClockSkewClassifier skew;
  // In milliseconds, and well beyond the 240'000 limit, so that in the "Throttling" case the error
  // code alone can be what holds the skew classifier back.
  constexpr std::int64_t kTenMinutes = 600'000;
  // One classifier judging one finished attempt, with the verdict given in the text form of its
  // retry action.
  struct Case {
    std::string name;
    const runtime_api::RetryClassifier& classifier;
    runtime_api::InterceptorContext context;
    std::string action;
  };
  // The classifiers are asked one at a time, so a verdict shows what that one says and not what a
  // chain of them would settle on. The retry hint is in milliseconds: 1500 gives "after 1.5s". The
  // skew limit is exclusive in both directions: 240000 and -240000 do nothing, 240001 and -240001
  // retry, given an error code that a wrong clock can explain. The transient classifier looks at
  // errors of the transport, so a 500 that was read as an operation error is left to the others.
  Case cases[] = {
      {"SlowDown", codes, attempt(response(400, "", error_type("SlowDown"))), "retry throttling error"},
      {"SlowDown with a hint", codes,
       attempt(response(503, "", {{"x-vorp-errortype", "SlowDown"}, {"x-vrx-retry-after", "1500"}})),
       "retry throttling error after 1.5s"},
      {"RequestTimeout", codes, attempt(response(400, "", error_type("RequestTimeout"))), "retry transient error"},
      {"BadRequest", codes, attempt(response(400, "", error_type("BadRequest"))), "no action indicated"},
      {"no code", codes, attempt(response(500, "")), "no action indicated"},
      {"a success", codes, attempt(response(200, "{}")), "no action indicated"},
      {"skew 240000", skew, attempt(response(403, "", error_type("SignatureDoesNotMatch")), 240'000), "no action indicated"},
      {"skew -240000", skew, attempt(response(403, "", error_type("SignatureDoesNotMatch")), -240'000),
       "no action indicated"},
      {"skew 240001", skew, attempt(response(403, "", error_type("SignatureDoesNotMatch")), 240'001),
       "retry server error"},
      {"skew -240001", skew, attempt(response(403, "", error_type("AuthFailure")), -240'001), "retry server error"},
      {"skew with Throttling", skew, attempt(response(400, "", error_type("Throttling")), kTenMinutes),
       "no action indicated"},
      {"no skew recorded", skew, attempt(response(403, "", error_type("SignatureDoesNotMatch"))), "no action indicated"},
      {"modelled", modeled, attempt(response(500, "", error_type("InternalServerError"))), "no action indicated"},
      {"response error", transient, failed(runtime_api::OrchestratorError::response(types::text_error("bad"))),
       "retry transient error"},
      {"timeout", transient, failed(runtime_api::OrchestratorError::timeout(types::text_error("late"))),
       "retry transient error"},
      {"connector timeout", transient, failed(connector_error({Kind::Timeout{}})), "retry transient error"},
      {"connector io", transient, failed(connector_error({Kind::Io{}})), "retry transient error"},
      {"connector with its kind", transient,
       failed(connector_error({Kind::Other{runtime_api::RetryErrorKind::ThrottlingError}})), "retry throttling error"},
      {"connector user error", transient, failed(connector_error({Kind::User{}})), "no action indicated"},
      {"connector without kind", transient, failed(connector_error({Kind::Other{}})), "no action indicated"},
      {"operation error", transient, attempt(response(500, "", error_type("Throttling"))), "no action indicated"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.classifier.classify_retry(c.context).to_string(), c.action) << c.name;

  // Priorities order the classifiers when several judge the same attempt, so a changed value can
  // change the final verdict although each classifier still passes the table above.
  EXPECT_EQ(codes.priority().value(), 9);
  EXPECT_EQ(skew.priority().value(), 1);
  EXPECT_EQ(codes.name(), "QIZ Error Code");
  EXPECT_EQ(skew.name(), "ServiceClockSkew");
}

// Runs the capture hook over a bag holding `settings` and returns what it stored. Nullopt means
// that nothing was stored, an empty map that the hook stored a map without entries; the test tells
// the two apart.
std::optional<std::map<std::string, std::string>> captured(TelemetryCaptureSettings settings) {
  types::ConfigBag bag;
  types::Layer layer("test");
  layer.store_put(std::move(settings));
  bag.push_shared_layer(std::move(layer).freeze());
  // One member of each sort the test needs: `max_items` has a value yet must not be captured,
  // `file_system_id` has one and may be, `access_point_id` is absent.
  runtime_api::InterceptorContext context(runtime_api::Input::erase(
      DescribeMountTargetsInput{.max_items = 5, .file_system_id = "fs-1", .access_point_id = std::nullopt}));
  EXPECT_TRUE(DescribeMountTargetsTelemetryInputCaptureInterceptor().read_before_execution(
      runtime_api::ReadInputView(context), bag));
  const auto* stored = bag.load<CapturedTelemetryAttributes>();
  if (!stored) return std::nullopt;
  return stored->attributes;
}

TEST_F(YrsDescribeMountTargets, TelemetryCapturesTheMembersAskedFor) {
  // The settings hold their names as shared strings; this turns plain literals into that form.
  auto names = [](std::vector<std::string> texts) {
    std::vector<std::shared_ptr<const std::string>> shared;
    for (auto& text : texts) shared.push_back(std::make_shared<const std::string>(std::move(text)));
    return shared;
  };
  const std::map<std::string, std::string> fs_id{{"FileSystemId", "fs-1"}};
  // The settings are two lists of names, and a member named in either is captured. The second
  // check also has a name that matches no member, "Other", which is passed over without disturbing
  // the next.
  EXPECT_EQ(captured({names({"FileSystemId"}), {}}), fs_id);
  EXPECT_EQ(captured({{}, names({"Other", "FileSystemId"})}), fs_id);
  // Never the page size; an absent member is left out; the map is stored anyway.
  EXPECT_EQ(captured({names({"MaxItems", "AccessPointId"}), {}}), (std::map<std::string, std::string>{}));
  // With both lists empty no map is stored at all, unlike the case above, where names were asked
  // for and none gave a value.
  EXPECT_EQ(captured({}), std::nullopt);
}

TEST_F(YrsDescribeMountTargets, CallsRunInASpanWithTheirOwnId) {
  // A span is made only where the filter admits it.
  const kelvo::platform::testing::LogCapture logs("debug");
  // Any seven-digit number would do; it comes back below as the text of `sdk_invocation_id`.
  const auto span = call_span(1234567);
  EXPECT_EQ(span.name(), "YRS.DescribeMountTargets");
  EXPECT_EQ(span.level(), kelvo::platform::log::Level::Debug);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : span.fields()) fields.emplace_back(field.name, field.value);
  // Compared as a sequence, so the order of the fields is checked along with their values.
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"rpc.service", "YRS"},
                                                                     {"rpc.method", "DescribeMountTargets"},
                                                                     {"sdk_invocation_id", "1234567"},
                                                                     {"rpc.system", "qiz-api"}}));

  // Each thread draws from its own generator.
  std::vector<std::uint64_t> ids[2];
  std::thread drawers[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. Each
    // thread appends to a vector of its own, so no lock is needed, and the vectors are read after
    // both joins.
    drawers[i] = std::thread([&ids, i] {
      for (int n = 0; n < 1000; ++n) ids[i].push_back(draw_invocation_id());
    });
  }
  for (auto& drawer : drawers) drawer.join();
  // Two generators started from the same seed would draw the same 1000 numbers in the same order,
  // and this would fail.
  EXPECT_NE(ids[0], ids[1]);
  for (const auto& drawn : ids) {
    // The range is that of numbers with exactly seven digits, which the span test further down
    // matches as text.
    EXPECT_GE(*std::ranges::min_element(drawn), 1'000'000u);
    EXPECT_LE(*std::ranges::max_element(drawn), 9'999'999u);
  }
}

std::string header(const http::testing::LoopbackServer::Received& request, std::string_view name) {
  for (const auto& field : request.headers) {
    // Header names are case-insensitive in HTTP. The form of `std::equal` with both ends also
    // compares lengths, so "host" does not match a longer name that begins with it.
    if (std::equal(field.name.begin(), field.name.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return field.value;
    }
  }
  // Distinct from "", so that a missing header and an empty one fail differently in a comparison.
  return "<absent>";
}

constexpr std::string_view kPage =
    R"({"MountTargets": [{"MountTargetId": "fsmt-1", "FileSystemId": "fs-12345678", "SubnetId": "subnet-1",)"
    R"( "LifeCycleState": "available", "IpAddress": "10.0.1.5", "AvailabilityZoneId": "use1-az1"}]})";

TEST_F(YrsDescribeMountTargets, ASignedRequestReachesTheServiceAndItsPageComesBack) {
  // The extra header ends in its own CRLF, as `reply` requires; its value is expected back as
  // `request_id`.
  server.reply(reply(200, kPage, "x-vrx-request-id: req-1\r\n"));
  const auto result = call();
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->mount_targets);
  ASSERT_EQ(result->mount_targets->size(), 1u);
  EXPECT_EQ(result->mount_targets->front().ip_address, "10.0.1.5");
  EXPECT_EQ(result->request_id, "req-1");

  // The connection goes to the loopback port, so the name offered in the TLS handshake is what
  // shows which host the client meant to reach. It has to agree with the `host` header checked
  // below.
  ASSERT_EQ(http_client->tls().handshakes().size(), 1u);
  EXPECT_EQ(http_client->tls().handshakes().front().server_name, "pliantvolume.us-east-1.qizcloud.com");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& request = received.front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/2015-02-01/mount-targets?FileSystemId=fs-12345678");
  EXPECT_EQ(header(request, "host"), "pliantvolume.us-east-1.qizcloud.com");
  // The date, the list of signed headers and the signature vary from run to run or with the
  // client, so their shape is matched; key id, region, service name and scope ending are fixed.
  EXPECT_THAT(header(request, "authorization"),
              MatchesRegex("QIZ4-HMAC-SHA256 Credential=AKIDEXAMPLE/[0-9]{8}/us-east-1/pliantvolume/qiz4_request, "
                           "SignedHeaders=[a-z0-9;-]+, Signature=[0-9a-f]{64}"));
  EXPECT_EQ(header(request, "x-vrx-security-token"), "session-token");
  EXPECT_THAT(header(request, "user-agent"), ::testing::HasSubstr("api/yrs/1.121.0"));
}

// Runs `work` on `io` and moves the test's clock on by 100 ms whenever
// nothing else would move the call on: no handler ready, nothing from the
// network for a while, and `nudge` did nothing.
template <class T>
T drive(boost::asio::io_context& io, kelvo::platform::async::ManualClock& clock, kelvo::platform::Awaitable<T> work,
        const std::function<bool()>& nudge) {
  using namespace std::chrono_literals;
  // The result is wrapped in an optional, hence the extra dereference at the end. An exception
  // from the call is kept in the future and thrown again by `get()`.
  auto done = boost::asio::co_spawn(io, kelvo::platform::testing::detail::optional_result(std::move(work)),
                                    boost::asio::use_future);
  // Ticks count clock advances, not rounds of the loop: 1000 of 100 ms make the 100 s of the
  // message below. Rounds that found work to do are free, so a busy call does not use up the
  // limit.
  for (int ticks = 0; ticks < 1000 && done.wait_for(0s) != std::future_status::ready;) {
    // An io_context that has run out of work is stopped, and `poll` and `run_one_for` would then
    // return 0 at once without running later handlers. Restarting it each round prevents that.
    io.restart();
    // The order is the point: ready handlers first, then up to 5 ms of real time for the loopback
    // sockets, then the test's own nudge. Short-circuiting ends the round at the first that did
    // something. Were the clock moved earlier, a timeout could fire while an answer was already on
    // its way.
    if (io.poll() > 0 || io.run_one_for(5ms) > 0 || nudge()) continue;
    clock.advance(100ms);
    ++ticks;
  }
  if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the call did not end in 100 s");
  return std::move(*done.get());
}

// A request body let out by the test: nothing until it releases a byte or
// finishes it, so that the upload looks stalled to the call.
struct HeldUpload {
  // Guards all the fields below, which the test changes and the stream reads.
  std::mutex mutex;
  // Left by the latest poll that had nothing to give; empty when no poll is waiting.
  types::Waker waker;
  // Bytes the test has allowed so far. The stream hands out one per poll while `given` is behind:
  // after one `release()`, 1 against 0 yields a byte, and the next poll, at 1 against 1, is
  // pending again.
  std::size_t released = 0;
  std::size_t given = 0;
  bool finished = false;

  void release() {
    let_out([this] { ++released; });
  }
  void finish() {
    let_out([this] { finished = true; });
  }

 private:
  // Changes the state under the lock but wakes after letting go of it: a waker may poll the stream
  // straight away, and `poll_frame` takes the same mutex, which is not recursive.
  void let_out(const std::function<void()>& change) {
    types::Waker woken;
    {
      std::lock_guard lock(mutex);
      change();
      // Taking the waker out means that one pending poll is woken once; the next pending poll
      // leaves a new one.
      woken = std::exchange(waker, nullptr);
    }
    // Empty if nobody was waiting. Nothing is lost then, as the next poll sees the changed state.
    if (woken) woken();
  }
};

class HeldUploadStream final : public types::BodyStream {
 public:
  explicit HeldUploadStream(std::shared_ptr<HeldUpload> held) : held_(std::move(held)) {}
  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override {
    // Held from the checks until the waker is stored. Without that, a release falling between the
    // two would find no waker, and the upload would sleep on with a byte to give.
    std::lock_guard lock(held_->mutex);
    // Checked before `finished`, so bytes released before the finish still go out ahead of the end
    // of the stream.
    if (held_->given < held_->released) {
      ++held_->given;
      return types::Frame{kelvo::platform::bytes::Bytes::copy_from("u")};
    }
    if (held_->finished) return types::EndOfStream{};
    held_->waker = waker;
    return types::Pending{};
  }

 private:
  std::shared_ptr<HeldUpload> held_;
};

// Gives each attempt's request a held upload of its own.
class UploadsHeld final : public runtime_api::Intercept {
 public:
  std::string debug() const override { return "UploadsHeld"; }
  std::string_view name() const override { return "UploadsHeld"; }
  // Runs for each attempt, so a retry does not inherit the state of the upload that stalled before
  // it. It is a const hook, which is why the list and its mutex are mutable.
  runtime_api::HookResult modify_before_signing(runtime_api::RequestViewMut view, const Components&,
                                                Bag&) const override {
    auto held = std::make_shared<HeldUpload>();
    {
      std::lock_guard lock(mutex_);
      // A copy of the pointer stays here for the test, while the stream built below takes the
      // other; both act on the same upload.
      uploads_.push_back(held);
    }
    view.request_mut().body = types::SdkBody::from_stream(std::make_unique<HeldUploadStream>(std::move(held)));
    return {};
  }
  std::uint32_t overridden_hooks() const override {
    return runtime_api::hook_bit(runtime_api::Hook::ModifyBeforeSigning);
  }

  // The upload of attempt `n` (from 1), if it has begun.
  std::shared_ptr<HeldUpload> upload(std::size_t n) const {
    // Attempts count from 1 and the list from 0. A null result tells the caller that the attempt
    // has not reached its hook yet.
    std::lock_guard lock(mutex_);
    return n <= uploads_.size() ? uploads_[n - 1] : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<HeldUpload>> uploads_;
};

// The test's clock under every sleep and time source of the call, adaptive
// retries on a partition of the call's own, held uploads and another HTTP
// client when given.
forgix::runtime_api::SharedRuntimePlugin driven_plugin(kelvo::platform::async::ManualClock& clock,
                                                       std::shared_ptr<const UploadsHeld> uploads,
                                                       std::optional<runtime_api::SharedHttpClient> http_client) {
  runtime_api::RuntimeComponentsBuilder components("driven");
  // Sleeps and the time source must share one clock: `drive` moves it, and a backoff or timeout
  // measured on another would not end when the test expects.
  components.with_sleep_impl(forgix::async::SharedAsyncSleep::make<forgix::async::RuntimeSleep>(clock))
      .with_time_source(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>(clock));
  if (uploads) components.with_interceptor(runtime_api::SharedInterceptor::permanent(std::move(uploads)));
  // When none is given the component is left unset, and the loopback client from `client()` stays
  // in use.
  if (http_client) components.with_http_client(std::move(*http_client));
  runtime_api::RetryConfig retry;
  // Adaptive mode brings in the client rate limiter, whose records the "retried" case looks for.
  // Three attempts are just enough for that case's two failures and a success.
  retry.mode = runtime_api::RetryMode::Adaptive;
  retry.max_attempts = 3;
  // With backoffs of at most 1 ms, a single 100 ms tick of `drive` is enough to get past one.
  retry.initial_backoff = types::Duration::from_millis(1);
  retry.max_backoff = types::Duration::from_millis(1);
  types::Layer layer("driven");
  layer.store_put(retry);
  // The rate limiter starts from the manual clock's time in seconds, the same timeline as the time
  // source above, so that the time it sees elapsed is the time the test let pass.
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  // A new partition with each plugin, so the tokens spent and the rate limit set by one case do
  // not slow down or refuse the retries of the next.
  layer.store_put(forgix::runtime::client::retries::RetryPartition::custom(
      "driven", forgix::runtime::client::retries::TokenBucket(),
      forgix::runtime::client::retries::ClientRateLimiter(now)));
  auto plugin = std::make_shared<runtime_api::StaticRuntimePlugin>();
  plugin->with_config(std::move(layer).freeze()).with_runtime_components(std::move(components));
  return runtime_api::SharedRuntimePlugin(std::move(plugin));
}

// The fields of the outermost span `line` was written in.
std::map<std::string, std::string> root_span_fields(const kelvo::platform::testing::LogCapture::Line& line) {
  auto root = line.span;
  while (root && root.parent()) root = root.parent();
  std::map<std::string, std::string> fields;
  if (root) {
    for (const auto& field : root.fields()) fields.emplace(field.name, field.value);
  }
  return fields;
}

// The SDK's own HTTP client, its TLS a pass-through, in the environment
// `env`. Its connects are timed on the real clock, as the loopback client's.
runtime_api::SharedHttpClient sdk_http_client(std::map<std::string, std::string> env) {
  forgix::http_client::ConnectorBuilder builder;
  // The proxy settings come from the map handed in and not from the process environment, so
  // variables set on the machine running the test have no say.
  builder.proxy = forgix::http_client::ProxyConfig{
      forgix::http_client::ProxyConfig::FromEnvironment{types::Env::from_map(std::move(env))}};
  builder.tls = std::make_shared<http::testing::RecordingTlsConnector>("http/1.1");
  return runtime_api::SharedHttpClient::make<forgix::http_client::DefaultHttpClient>(
      forgix::http_client::kProxyFromEnvironmentSince, std::move(builder));
}

// Role credentials from the metadata service through `http_client`, whose
// endpoint mode the profile files under $HOME set; they are loaded by the
// first call that needs them.
credential_types::SharedCredentialsProvider metadata_credentials(kelvo::platform::async::ManualClock& clock,
                                                                 runtime_api::SharedHttpClient http_client) {
  // Both files are found through HOME, set below to the same directory. The second one holds a
  // section that is not valid in a credentials file, which makes the loader write the warning
  // about `stray` that the case expects.
  const auto files = std::make_shared<const qiz::runtime::fs_util::MapFs>(std::map<std::string, std::string>{
      {"/home/kelvo/.qiz/config", "[default]\nvx9_metadata_service_endpoint_mode = IPv6\n"},
      {"/home/kelvo/.qiz/credentials", "[profile stray]\nkey = 1\n"}});
  const auto config =
      qiz::config::provider_config::ProviderConfig(types::Env::from_map({{"HOME", "/home/kelvo"}}), files)
          .with_http_client(std::move(http_client))
          .with_sleep_impl(forgix::async::SharedAsyncSleep::make<forgix::async::RuntimeSleep>(clock))
          .with_time_source(forgix::async::SharedTimeSource::make<forgix::async::SystemTimeSource>(clock));
  return credential_types::SharedCredentialsProvider(
      std::make_shared<const qiz::config::opms::credentials::OpmsCredentialsProvider>(
          qiz::config::opms::credentials::OpmsCredentialsProvider::Builder(config).build()));
}

struct SpanCase {
  std::string name;
  // Answers in the order of the requests, including those that are not the operation's own: a
  // proxy's CONNECT and the metadata reads come before the page.
  std::vector<http::testing::LoopbackServer::Reply> replies;
  // Whether each attempt's body is replaced by an upload that waits for the test.
  bool uploads_held;
  // Through the SDK's own HTTP client in this environment, instead of the
  // loopback client.
  std::optional<std::map<std::string, std::string>> sdk_client_env;
  // Credentials from the metadata service, instead of static ones.
  bool metadata_credentials;
  // Records that show the path was taken.
  std::vector<std::string> written;
};

// Every record written while a call runs, whatever its target, over calls
// that retry, stall on upload, meet a content-length mismatch, load the
// metadata service's profile files for their credentials, go through an
// HTTPS proxy's tunnel and are given a proxy variable that is no URL. Each
// record's outermost span is the call's: the metadata reads for its
// credentials are calls inside it. Nothing else writes meanwhile: the one
// background task of the SDK's connector, the root bundle load at its first
// handshake, is not the pass-through TLS's.
TEST_F(YrsDescribeMountTargets, EveryRecordOfACallCarriesItsSpan) {
  const kelvo::platform::testing::LogCapture logs("trace");
  // The answer to the client's CONNECT. What follows on that connection is the request itself, so
  // the proxy cases queue the page after it.
  const auto tunnel = http::testing::LoopbackServer::raw("HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string proxy = server.url("");
  // The stalled upload has a single reply although it takes two attempts, as the first times out
  // before its request is complete. In the mismatch case, the first reply promises 900 bytes and
  // sends 2, which fails the attempt; the second carries Content-Length twice, once from `reply`
  // and once from the extra header, which gives the record about parsing while the call succeeds.
  // The metadata case needs four replies: token, role name, credentials, page.
  const SpanCase cases[] = {
      {"retried",
       {reply(400, "", "x-vorp-errortype: ThrottlingException\r\nx-vrx-retry-after: 1\r\n"), reply(500, ""),
        reply(200, kPage)},
       false,
       std::nullopt,
       false,
       {"failed with", "set the result of classification", "client rate limiting has been enabled",
        "client rate limiter state has been updated", "token bucket for", "running `read_after_attempt` interceptors",
        "entering 'transmit' phase", "deserializing DescribeMountTargets response"}},
      {"stalled upload",
       {reply(200, kPage)},
       true,
       std::nullopt,
       false,
       {"starting grace period", "grace period ended; timing out request", "recovered during grace period",
        "received data: 1", "received poll pending", "failed with"}},
      {"content-length mismatch",
       {http::testing::LoopbackServer::raw("HTTP/1.1 200 X\r\nContent-Length: 900\r\n\r\n{}", true),
        reply(200, kPage, fmt::format("Content-Length: {}\r\n", kPage.size()))},
       false,
       std::nullopt,
       false,
       {"could not parse content length", "failed with"}},
      {"metadata credentials from a loaded profile",
       {reply(200, "token", "x-qiz-vx9-metadata-token-ttl-seconds: 21600\r\n"), reply(200, "role"),
        reply(200, R"({"Code": "Success", "AccessKeyId": "AKID", "SecretAccessKey": "SECRET", "Token": "TOKEN", )"
                   R"("Expiration": "2099-01-01T00:00:00Z"})"),
        reply(200, kPage)},
       false,
       std::nullopt,
       true,
       {"loaded home directory", "performing home directory substitution", "config file loaded",
        "profile `stray` ignored because credential profiles must NOT begin with `profile`",
        "loading credentials from OPMS"}},
      {"through an HTTPS proxy",
       {tunnel, reply(200, kPage)},
       false,
       {{{"HTTPS_PROXY", proxy}}},
       false,
       {"tunneling HTTPS over proxy"}},
      {"beside a proxy variable that is no URL",
       {tunnel, reply(200, kPage)},
       false,
       {{{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", "http://"}}},
       false,
       {"ignoring the HTTP proxy setting: it is not a URL", "tunneling HTTPS over proxy"}},
  };
  // Collected over all cases, to check at the end that no two calls shared an id.
  std::set<std::string> ids;
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& queued : c.replies) server.reply(queued);
    // Null when the case holds no uploads; `driven_plugin` then adds no interceptor and `nudge`
    // has nothing to do.
    const auto uploads = c.uploads_held ? std::make_shared<UploadsHeld>() : nullptr;
    const auto sdk_client = c.sdk_client_env ? std::optional(sdk_http_client(*c.sdk_client_env)) : std::nullopt;
    const auto credentials =
        c.metadata_credentials ? std::optional(metadata_credentials(clock, runtime_api::SharedHttpClient(http_client)))
                               : std::nullopt;
    // A new client and plugin for each case, while server, clock and log capture carry on from the
    // case before.
    const Client driven = client(driven_plugin(clock, uploads, sdk_client), credentials);

    // The capture goes on growing from case to case. Records before this index belong to earlier
    // calls or to the setup of this one, and are not examined.
    const std::size_t before = logs.lines().size();
    // Records of this call so far that say `text`.
    const auto count = [&](std::string_view text) {
      const auto lines = logs.lines();
      return std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                           [&](const auto& line) { return line.message.contains(text); });
    };
    // The second attempt's upload picks up once its grace period has begun,
    // and ends once it has recovered; the first one never does.
    const auto nudge = [&] {
      // The course of the stalled upload: attempt 1 gets nothing, so the clock runs through its
      // grace period until it times out. Attempt 2 stalls as well, and the second "starting grace
      // period" releases one byte. That brings "recovered during grace period", upon which the
      // upload is finished and the reply can come.
      const auto second = uploads ? uploads->upload(2) : nullptr;
      if (!second) return false;
      // The `released == 0` test makes this happen once. Returning true sends `drive` round again
      // without moving the clock, so the grace period cannot run out before the byte has been
      // seen.
      if (second->released == 0 && count("starting grace period") == 2) {
        second->release();
        return true;
      }
      // Waits for the recovery to be logged: finishing sooner could end the upload without the
      // recovery that the case is there to show.
      if (!second->finished && count("recovered during grace period") == 1) {
        second->finish();
        return true;
      }
      return false;
    };
    const auto result =
        drive(io, clock, send(driven, DescribeMountTargetsInput{.file_system_id = "fs-12345678"}), nudge);
    ASSERT_TRUE(result) << result.error().to_string();
    const auto lines = logs.lines();

    std::set<std::string> call_ids;
    for (std::size_t i = before; i < lines.size(); ++i) {
      const auto root = root_span_fields(lines[i]);
      EXPECT_EQ(root.contains("rpc.method") ? root.at("rpc.method") : "<none>", "DescribeMountTargets")
          << lines[i].target << ": " << lines[i].message;
      if (root.contains("sdk_invocation_id")) call_ids.insert(root.at("sdk_invocation_id"));
    }
    // Retries and nested metadata calls all lead up to one root, so there is exactly one id.
    // Asserted because the next lines dereference `begin()`.
    ASSERT_EQ(call_ids.size(), 1u);
    EXPECT_THAT(*call_ids.begin(), MatchesRegex("[1-9][0-9]{6}"));
    ids.insert(*call_ids.begin());
    // Without this a case could pass by never reaching the code whose records it is meant to
    // check.
    for (const auto& text : c.written) EXPECT_GT(count(text), 0) << text;
  }
  // A repeated id would make the set smaller than the number of cases. The ids are random among
  // nine million, so a chance repeat is very unlikely.
  EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(YrsDescribeMountTargets, TheIdentityLoaderWritesInItsOwnSpan) {
  const kelvo::platform::testing::LogCapture logs("debug");
  server.reply(reply(200, kPage));
  ASSERT_TRUE(call());
  std::size_t loader_records = 0;
  for (const auto& line : logs.lines()) {
    // Other records of the call are skipped by their message; the count after the loop makes sure
    // that the loop did not skip them all.
    if (!line.message.starts_with("identity cache miss occurred")) continue;
    ++loader_records;
    const auto names = line.span_names();
    ASSERT_FALSE(names.empty());
    // The names run from the outermost span to the innermost: the loader's own span is last, and
    // the call's is still first.
    EXPECT_EQ(names.back(), "lazy_load_identity");
    EXPECT_EQ(names.front(), "YRS.DescribeMountTargets");
  }
  EXPECT_EQ(loader_records, 1u);
}

TEST_F(YrsDescribeMountTargets, AnOverrideAppliesEverySettingItHolds) {
  server.reply(reply(200, kPage));
  config::ConfigBuilder overrides;
  overrides.region(config::Region("eu-west-1"));
  // Put straight into the settings layer of the override. It shows in the host as "-fips", while
  // the service name in the signature stays the same.
  overrides.settings().store_put_cloneable(config::UseFips{true});
  const auto result = kelvo::platform::testing::run(
      io, send(client(), DescribeMountTargetsInput{.file_system_id = "fs-12345678"}, std::move(overrides)));
  ASSERT_TRUE(result) << result.error().to_string();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(header(received.front(), "host"), "pliantvolume-fips.eu-west-1.qizcloud.com");
  // The region has to reach the signer as well as the endpoint; a signature still scoped to the
  // client's us-east-1 would not fit the host.
  EXPECT_THAT(header(received.front(), "authorization"), ::testing::HasSubstr("/eu-west-1/pliantvolume/"));
}

// The one parameterised test of the fixture. The others are TEST_F on the same class, have no
// parameter and must not call `GetParam()`.
TEST_P(YrsDescribeMountTargets, FailuresAreRetriedAsThePolicySays) {
  const auto& c = GetParam();
  for (const auto& queued : c.replies) server.reply(queued);
  const auto result = call();
  // Counts the requests that reached the server, which shows retries as well as the lack of them,
  // whatever the result of the call says.
  EXPECT_EQ(server.received().size(), c.attempts);
  EXPECT_EQ(result.has_value(), c.succeeds);
}

// The prefix is left empty and the case's name becomes the test's suffix, so names must be unique
// and made of letters, digits or underscores. "ThrottledEveryTime" queues three failures and
// expects three attempts and a failed call: the client sets no retry settings here, so this is the
// limit it has by default.
INSTANTIATE_TEST_SUITE_P(
    , YrsDescribeMountTargets,
    ::testing::Values(
        RetryCase{"ServerError", {reply(500, ""), reply(200, kPage)}, 2, true},
        RetryCase{"Throttled",
                  {reply(400, "", "x-vorp-errortype: ThrottlingException\r\n"),
                   reply(200, kPage)},
                  2,
                  true},
        RetryCase{"ThrottledEveryTime",
                  {reply(400, "", "x-vorp-errortype: ThrottlingException\r\n"),
                   reply(400, "", "x-vorp-errortype: ThrottlingException\r\n"),
                   reply(400, "", "x-vorp-errortype: ThrottlingException\r\n")},
                  3,
                  false}),
    [](const auto& info) { return info.param.name; });

TEST_F(YrsDescribeMountTargets, AModelledErrorEndsTheCallAsAServiceError) {
  server.reply(reply(404, R"({"ErrorCode": "FileSystemNotFound", "Message": "no such file system"})",
                     "x-vorp-errortype: FileSystemNotFound\r\n"));
  const auto result = call();
  ASSERT_FALSE(result);
  // The text names just the class of failure; which error the service meant is found by type in
  // the source, checked below.
  EXPECT_EQ(result.error().to_string(), "service error");
  const auto* service = result.error().as<DescribeMountTargetsSdkError::ServiceError>();
  // Asserted because the next line reads through the pointer, which is null if the call failed in
  // another way.
  ASSERT_NE(service, nullptr);
  EXPECT_NE(service->source.as<FileSystemNotFound>(), nullptr);
  // One request: an error such as a missing file system is not worth another attempt, so no retry
  // may follow it.
  EXPECT_EQ(server.received().size(), 1u);
}

}  // namespace
}  // namespace qiz::sdk::yrs::describe_mount_targets
