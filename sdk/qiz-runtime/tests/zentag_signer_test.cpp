/*
 * Signs requests with ZentagSigner and checks what ends up in the headers or the query.
 * SigningCall holds defaults that sign successfully; a case's arrange step changes some of them,
 * sign() puts the config in the bag and runs the signer, and the check step reads the changed
 * request. The table covers where region and name come from, clock skew, error texts and session
 * tokens. Further tests compare the signature with one computed separately, capture the log output
 * and query the auth scheme itself.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"
#include "sdk/qiz-runtime/service_clock_skew/skew_values.hpp"
#include "sdk/qiz-runtime/tests/zentag_signer_fixture.hpp"
#include "sdk/qiz-zentag/tests/botan_reference.hpp"

namespace qiz::runtime::auth::zentag {
namespace {

using namespace qiz::runtime::auth::zentag::testing;
using qiz::zentag::testing::credentials_identity;
using qiz::zentag::testing::kEmptySha256;
using qiz::zentag::testing::kSecret;
using service_clock_skew::AttemptSkew;

// Everything one signing call takes; cases change what they need.
struct SigningCall {
  runtime_api::HttpRequest request = http_request_to("https://h/");
  runtime_api::Identity identity = credentials_identity();
  std::optional<ZentagOperationSigningConfig> config = config_for("us-east-1", "svc");
  // Unset means the signer sees no endpoint document at all, which is a different input from an
  // empty object.
  std::optional<types::Document::Object> endpoint;
  types::ConfigBag bag;
  std::optional<types::SystemTime> now = kSigningTime;

  std::expected<void, types::BoxError> sign() {
    // Stored here and not at construction, so that changes made by arrange count. Values arrange
    // put in the bag have other types and stay beside it.
    if (config) bag.interceptor_state().store_put(*config);
    runtime_api::AuthSchemeEndpointConfig endpoint_config;
    // Points into this object, so the document has to stay in place until signing returns.
    if (endpoint) endpoint_config.config = &*endpoint;
    return ZentagSigner().sign_http_request(request, identity, endpoint_config, components_at(now), bag);
  }
};

// The day is that of kSigningTime, so the result fits calls signed on that date.
std::string scope_of(std::string_view region, std::string_view name) {
  return "Credential=AKID/20240102/" + std::string(region) + "/" + std::string(name) + "/qiz4_request";
}

// Moves the signature from the headers to the query string, valid for 300 seconds. The config must
// still be set when this is called.
void presign(SigningCall& setup) {
  setup.config->signing_options.signature_type = SignatureType::HttpRequestQueryParams;
  setup.config->signing_options.expires_in = types::Duration::from_secs(300);
}

struct SignerCase {
  std::string_view label;
  std::function<void(SigningCall&)> arrange;
  // The error's display text; empty when signing succeeds.
  std::string expected_error;
  // Also called after an expected failure, to look at what the signer left in the request; nullptr
  // means there is nothing to check.
  std::function<void(const runtime_api::HttpRequest&)> check;
};

TEST(QizRuntimeZentagSigner, EdgeCases) {
  // The two extreme skews have to sign without an error and give some other time; the exact date
  // is left open. The error texts are compared as prefixes, so a row may stop before details that
  // can vary.
  const std::vector<SignerCase> cases = {
      {"stored config used unchanged", [](SigningCall& s) { s.endpoint = types::Document::Object{}; }, "",
       [](const auto& request) {
         // The empty endpoint object has no properties to override with, so region and name come
         // from the config.
         EXPECT_NE(header(request, "authorization").find(scope_of("us-east-1", "svc")), std::string::npos);
         EXPECT_EQ(header(request, "x-vrx-date"), "20240102T030405Z");
       }},
      {"endpoint beats bag",
       [](SigningCall& s) {
         // All three sources carry different values here, so the credential scope shows which one
         // won: endpoint first, then bag, then config.
         s.endpoint = types::Document::Object{{"signingRegion", {std::string("ep-region")}},
                                              {"signingName", {std::string("ep-name")}}};
         s.bag.interceptor_state().store_put(SigningRegion{"bag-region"});
         s.bag.interceptor_state().store_put(SigningName{"bag-name"});
       },
       "",
       [](const auto& request) {
         EXPECT_NE(header(request, "authorization").find(scope_of("ep-region", "ep-name")), std::string::npos);
       }},
      {"bag beats config",
       [](SigningCall& s) {
         // With no endpoint document, the bag's values replace the config's us-east-1 and svc.
         s.bag.interceptor_state().store_put(SigningRegion{"bag-region"});
         s.bag.interceptor_state().store_put(SigningName{"bag-name"});
       },
       "",
       [](const auto& request) {
         EXPECT_NE(header(request, "authorization").find(scope_of("bag-region", "bag-name")), std::string::npos);
       }},
      {"bool property given as text",
       [](SigningCall& s) {
         // A property of the wrong type is an error: the text "true" is neither converted nor
         // ignored.
         s.endpoint = types::Document::Object{{"disableNormalizePath", {std::string("true")}}};
       },
       "unexpected type for `disableNormalizePath` in endpoint auth scheme config", nullptr},
      {"no region and no name", [](SigningCall& s) { s.config = ZentagOperationSigningConfig{}; },
       "missing signing region", nullptr},
      {"region without name", [](SigningCall& s) { s.config->name.reset(); }, "missing signing name", nullptr},
      {"no operation config", [](SigningCall& s) { s.config.reset(); }, "missing operation signing config", nullptr},
      {"negative skew moves a header signature back",
       [](SigningCall& s) { s.bag.interceptor_state().store_put(AttemptSkew{-1500}); }, "",
       [](const auto& request) { EXPECT_EQ(header(request, "x-vrx-date"), "20240102T030403Z"); }},
      {"skew leaves a presigned request alone",
       [](SigningCall& s) {
         // For a header signature, -1500 milliseconds turns 03:04:05 into 03:04:03.5, written as
         // 030403. The same skew must not touch a presigned request, whose date stays at 030405.
         presign(s);
         s.bag.interceptor_state().store_put(AttemptSkew{-1500});
       },
       "",
       [](const auto& request) {
         EXPECT_NE(request.uri.as_str().find("X-Vrx-Date=20240102T030405Z"), std::string::npos) << request.uri.as_str();
       }},
      {"largest skew", [](SigningCall& s) { s.bag.interceptor_state().store_put(AttemptSkew{INT64_MAX}); }, "",
       [](const auto& request) { EXPECT_NE(header(request, "x-vrx-date"), "20240102T030405Z"); }},
      {"most negative skew", [](SigningCall& s) { s.bag.interceptor_state().store_put(AttemptSkew{-INT64_MAX}); }, "",
       [](const auto& request) { EXPECT_NE(header(request, "x-vrx-date"), "20240102T030405Z"); }},
      {"identity checked before the bag",
       [](SigningCall& s) {
         // Both the identity and the config are unusable, so the message shows which check comes
         // first.
         s.identity = runtime_api::Identity(std::make_shared<const std::string>("token"), std::nullopt);
         s.config.reset();
       },
       "wrong identity type for Zentag/zentagA. Expected QIZ credentials but got `Identity { data: token", nullptr},
      {"old authorization replaced",
       [](SigningCall& s) { ASSERT_TRUE(s.request.headers.insert("Authorization", std::string("old"))); }, "",
       [](const auto& request) {
         // Header names match regardless of case, so the old "Authorization" would be found here
         // too. A single value proves it was replaced and not added to.
         const auto values = request.headers.get_all("authorization");
         ASSERT_EQ(values.size(), 1u);
         EXPECT_TRUE(values[0].as_str().starts_with("QIZ4-HMAC-SHA256 ")) << values[0].as_str();
       }},
      {"query values percent-encoded",
       [](SigningCall& s) {
         presign(s);
         // The equals sign and the space both need escaping in a query value; the space must
         // become %20, not a plus sign.
         s.identity = credentials_identity("a= b");
       },
       "",
       [](const auto& request) {
         const std::string_view uri = request.uri.as_str();
         EXPECT_NE(uri.find("X-Vrx-Credential=AKID%2F20240102%2Fus-east-1%2Fsvc%2Fqiz4_request"), std::string::npos)
             << uri;
         EXPECT_NE(uri.find("X-Vrx-Security-Token=a%3D%20b"), std::string::npos) << uri;
       }},
      {"session token with a line feed", [](SigningCall& s) { s.identity = credentials_identity("bad\ntoken"); },
       "failed to create canonical request",
       [](const auto& request) { EXPECT_FALSE(request.headers.contains("authorization")); }},
      {"session token name from the hook",
       [](SigningCall& s) {
         s.identity = credentials_identity("tok");
         s.bag.interceptor_state().store_put(
             SessionTokenNameHook{std::make_shared<const SessionTokenNameHook::Callback>(
                 [](const auto&, const auto&) -> std::expected<std::optional<std::string_view>, types::BoxError> {
                   // The hook returns a view, so the text behind it must outlive the call; a
                   // literal does.
                   return std::string_view("x-custom-token");
                 })});
       },
       "",
       [](const auto& request) {
         // The token travels under the hook's name instead of the default one, not under both.
         EXPECT_EQ(header(request, "x-custom-token"), "tok");
         EXPECT_FALSE(request.headers.contains("x-vrx-security-token"));
       }},
      {"no time source falls back to the system clock", [](SigningCall& s) { s.now.reset(); }, "",
       [](const auto& request) { EXPECT_NE(header(request, "x-vrx-date"), "20240102T030405Z"); }},
  };
  for (const SignerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new call for each case keeps bag entries and headers from leaking into the next.
    SigningCall setup;
    c.arrange(setup);
    const auto signed_request = setup.sign();
    if (c.expected_error.empty()) {
      ASSERT_TRUE(signed_request) << signed_request.error()->display();
    } else {
      ASSERT_FALSE(signed_request);
      EXPECT_TRUE(signed_request.error()->display().starts_with(c.expected_error)) << signed_request.error()->display();
    }
    // The session token with a line feed relies on this running after a failure: it shows that no
    // authorization header was left behind.
    if (c.check) c.check(setup.request);
  }
}

TEST(QizRuntimeZentagSigner, HookErrorReturnedUnchanged) {
  SigningCall setup;
  const types::BoxError hook_error = types::text_error("hook failed");
  setup.bag.interceptor_state().store_put(SessionTokenNameHook{std::make_shared<const SessionTokenNameHook::Callback>(
      [&](const auto&, const auto&) -> std::expected<std::optional<std::string_view>, types::BoxError> {
        return std::unexpected(hook_error);
      })});
  const auto signed_request = setup.sign();
  ASSERT_FALSE(signed_request);
  // Compares the errors themselves, not their texts, so wrapping the hook's error in another one
  // would fail here.
  EXPECT_EQ(signed_request.error(), hook_error);
  EXPECT_FALSE(setup.request.headers.contains("authorization"));
}

TEST(QizRuntimeZentagSigner, HeaderSignatureMatchesIndependentComputation) {
  SigningCall setup;
  ASSERT_TRUE(setup.sign());
  // The canonical text is written by hand: method, path, empty query, one line per header, a blank
  // line, the signed names and the hash of an empty body. Nothing the signer produced goes into
  // it, so a mistake there cannot cancel out.
  const std::string expected = qiz::zentag::testing::botan_signature(
      kSecret, "20240102", "20240102T030405Z", "us-east-1", "svc",
      "GET\n/\n\nhost:h\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-date\n" + std::string(kEmptySha256));
  EXPECT_EQ(header(setup.request, "authorization"), "QIZ4-HMAC-SHA256 " + scope_of("us-east-1", "svc") +
                                                        ", SignedHeaders=host;x-vrx-date, Signature=" + expected);
}

// disableDoubleEncoding flips only the encoding: the request signs as a
// config saying the same would, and normalisation stays on.
TEST(QizRuntimeZentagSigner, EndpointEncodingOverrideKeepsNormalisation) {
  auto authorization = [](std::optional<types::Document::Object> endpoint, bool double_encode, bool normalize) {
    SigningCall setup;
    // Each option changes how this path is signed: double encoding turns %2F into %252F, and
    // normalisation removes the "./" step.
    setup.request = http_request_to("https://h/a%2Fb/./c");
    setup.endpoint = std::move(endpoint);
    setup.config->signing_options.double_uri_encode = double_encode;
    setup.config->signing_options.normalize_uri_path = normalize;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_TRUE(setup.sign());
    return header(setup.request, "authorization");
  };
  // The config asks for double encoding and the endpoint turns it off, so the result must equal a
  // config with false and true. The two inequalities show that encoding and normalisation each
  // reach the signature; otherwise the equality would prove nothing.
  const std::string overridden = authorization(types::Document::Object{{"disableDoubleEncoding", {true}}}, true, true);
  EXPECT_EQ(overridden, authorization(std::nullopt, false, true));
  EXPECT_NE(overridden, authorization(std::nullopt, true, true));
  EXPECT_NE(overridden, authorization(std::nullopt, false, false));
}

TEST(QizRuntimeZentagSigner, LogsOverrideAndExpiryWarning) {
  // Created before signing, since it has to be in place when the signer writes its lines.
  kelvo::platform::testing::LogCapture capture("qiz_runtime::auth::zentag=trace");
  SigningCall setup;
  presign(setup);
  // The credentials expire 60 seconds after signing while the presigned request claims 300, so it
  // would outlive them; that is what the warning reports.
  setup.identity =
      runtime_api::Identity(std::make_shared<const qiz::credential_types::Credentials>(
                                "AKID", kSecret, std::nullopt, types::SystemTime{kSigningTime.seconds + 60, 0}, "test"),
                            std::nullopt);
  setup.bag.interceptor_state().store_put(SignableBodyOverride{SignableBodyOverride::UnsignedPayload{}});
  ASSERT_TRUE(setup.sign());
  EXPECT_TRUE(capture.contains("payload signing was overridden, now set to UnsignedPayload"));
  bool warned = false;
  for (const auto& line : capture.lines()) {
    for (const auto& field : line.fields) {
      // Level and field name must match on the same line; a warning without the field, or the
      // field at another level, does not count.
      warned |= line.level == kelvo::platform::log::Level::Warn && field.name == "EXPIRATION_WARNING";
    }
  }
  EXPECT_TRUE(warned);
  // The warning changes nothing in the request: the lifetime stays 300 and is not shortened to the
  // 60 seconds left.
  EXPECT_NE(setup.request.uri.as_str().find("X-Vrx-Expires=300"), std::string::npos);
}

TEST(QizRuntimeZentagSigner, SchemeAnswersItsIdAndSigner) {
  const ZentagAuthScheme scheme;
  EXPECT_EQ(scheme.scheme_id().scheme_id, "zentag");
  EXPECT_EQ(scheme.signer().debug(), "ZentagSigner");
  // The stub components have no identity resolver registered for this scheme, so the lookup comes
  // back empty.
  EXPECT_FALSE(scheme.identity_resolver(components_at(std::nullopt)));
}

}  // namespace
}  // namespace qiz::runtime::auth::zentag
