#include <gtest/gtest.h>

#include "platform/testing/log_capture.hpp"
#include "sdk/qiz-zentag/http_request/sign.hpp"
#include "sdk/qiz-zentag/tests/botan_reference.hpp"
#include "sdk/qiz-zentag/tests/signing_fixture.hpp"

namespace qiz::zentag::http_request {
namespace {

using namespace qiz::zentag::testing;

std::vector<std::string_view> header_names(const SigningOutput& output) {
  std::vector<std::string_view> names;
  for (const auto& header : output.output.headers) names.push_back(header.name);
  return names;
}

TEST(ZentagSigning, HeaderSigningMatchesAnIndependentComputation) {
  const Identity identity = credentials_identity();
  const auto output = sign(request("https://h/"), V4{params(identity)}, {});
  ASSERT_TRUE(output);
  const std::string expected =
      botan_signature(kSecret, "20240102", "20240102T030405Z", "us-east-1", "svc",
                      "GET\n/\n\nhost:h\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-date\n" + std::string(kEmptySha256));
  EXPECT_EQ(output->signature, expected);
  ASSERT_EQ(header_names(*output), (std::vector<std::string_view>{"x-vrx-date", "authorization"}));
  EXPECT_EQ(output->output.headers[0].value, "20240102T030405Z");
  EXPECT_EQ(output->output.headers[1].value,
            "QIZ4-HMAC-SHA256 Credential=AKID/20240102/us-east-1/svc/qiz4_request, SignedHeaders=host;x-vrx-date, "
            "Signature=" +
                expected);
  EXPECT_TRUE(output->output.params.empty());
}

struct HeaderCase {
  std::string label;
  std::optional<std::string_view> token;
  PayloadChecksumKind checksum;
  std::vector<SigningInstructions::Header> expected_after_authorization;
};

TEST(ZentagSigning, HeaderInstructions) {
  const std::vector<HeaderCase> cases = {
      {"plain", std::nullopt, PayloadChecksumKind::NoHeader, {}},
      {"token", "tok", PayloadChecksumKind::NoHeader, {{"x-vrx-security-token", "tok", true}}},
      {"unsigned_payload_checksum",
       "tok",
       PayloadChecksumKind::XVrxSha256,
       {{"x-vrx-content-sha256", "UNSIGNED-PAYLOAD", false}, {"x-vrx-security-token", "tok", true}}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Identity identity = credentials_identity(c.token);
    SigningSettings settings;
    settings.payload_checksum_kind = c.checksum;
    const SignableRequest signable = request("https://h/", {}, SignableBody(SignableBody::UnsignedPayload{}));
    const auto output = sign(signable, V4{params(identity, settings)}, {});
    ASSERT_TRUE(output);
    const auto& headers = output->output.headers;
    ASSERT_EQ(headers.size(), 2 + c.expected_after_authorization.size());
    EXPECT_EQ(headers[0].name, "x-vrx-date");
    EXPECT_EQ(headers[1].name, "authorization");
    EXPECT_FALSE(headers[0].sensitive || headers[1].sensitive);
    for (std::size_t i = 0; i < c.expected_after_authorization.size(); ++i) {
      EXPECT_EQ(headers[2 + i].name, c.expected_after_authorization[i].name);
      EXPECT_EQ(headers[2 + i].value, c.expected_after_authorization[i].value);
      EXPECT_EQ(headers[2 + i].sensitive, c.expected_after_authorization[i].sensitive);
    }
  }
}

TEST(ZentagSigning, QueryParamsInOrderWithTheSignature) {
  for (const std::optional<std::string_view> token :
       {std::optional<std::string_view>(), std::optional<std::string_view>("tok")}) {
    const Identity identity = credentials_identity(token);
    const auto output = sign(request("https://h/"), V4{params(identity, presigned())}, {});
    ASSERT_TRUE(output);
    std::vector<std::string_view> names;
    for (const auto& param : output->output.params) names.push_back(param.name);
    std::vector<std::string_view> expected = {"X-Vrx-Algorithm", "X-Vrx-Credential",    "X-Vrx-Date",
                                              "X-Vrx-Expires",   "X-Vrx-SignedHeaders", "X-Vrx-Signature"};
    if (token) expected.push_back("X-Vrx-Security-Token");
    ASSERT_EQ(names, expected);
    EXPECT_EQ(output->output.params[1].value, "AKID/20240102/us-east-1/svc/qiz4_request");
    EXPECT_EQ(output->output.params[5].value, output->signature);
    EXPECT_TRUE(output->output.headers.empty());
  }
}

TEST(ZentagSigning, OtherIdentitiesFailBeforeTheCanonicalRequest) {
  const Identity identity(std::make_shared<const std::string>("token"), std::nullopt);
  // The bad header would fail the canonical request; the identity must fail first.
  const auto output = sign(request("https://h/", {{"X-Foo", "a\nb"}}), V4{params(identity)}, {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().kind(), SigningError::Kind::UnsupportedIdentityType);
  EXPECT_EQ(output.error().to_string(), "only 'QIZ credentials' are supported for signing");
}

TEST(ZentagSigning, CanonicalRequestErrorsAreTheSource) {
  const Identity identity = credentials_identity();
  const auto output = sign(request("https://h/", {{"X-Foo", "a\nb"}}), V4{params(identity)}, {});
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().to_string(), "failed to create canonical request");
  ASSERT_TRUE(output.error().source());
  EXPECT_EQ(output.error().source()->to_string(), "invalid header value");

  const auto made = SignableRequest::make("GET", "https://ex ample.com/", {}, SignableBody::bytes(""));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), "failed to create canonical request");
  EXPECT_EQ(made.error().source()->to_string(), "the uri was invalid");
}

TEST(ZentagSigning, EqualInputsGiveEqualOutputs) {
  const Identity identity = credentials_identity("tok");
  const SignableRequest signable = request("https://h/p?q=1", {{"X-A", "b"}}, SignableBody::bytes("body"));
  const auto first = sign(signable, V4{params(identity)}, {});
  const auto second = sign(signable, V4{params(identity)}, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->signature, second->signature);
  ASSERT_EQ(first->output.headers.size(), second->output.headers.size());
  for (std::size_t i = 0; i < first->output.headers.size(); ++i) {
    EXPECT_EQ(first->output.headers[i].value, second->output.headers[i].value);
  }
}

struct TraceCase {
  std::string label;
  SigningSettings settings;
};

SigningSettings overridden_header_name() {
  SigningSettings settings;
  settings.session_token_name_override = "x-custom-token";
  return settings;
}

// One query-signed and one header-signed request, the latter with the token
// under an overridden name; a secret-bearing request header in both.
TEST(ZentagSigning, TraceRecordsHoldNoSecret) {
  constexpr std::string_view kToken = "TOKENBYTES7731";
  constexpr std::string_view kCookie = "COOKIEBYTES5519";
  const std::string secret = "SECRETBYTES0042";
  const std::vector<TraceCase> cases = {{"query_signed", presigned()},
                                        {"header_signed_overridden_name", overridden_header_name()}};
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Identity identity = credentials_identity(kToken, secret);
    kelvo::platform::testing::LogCapture capture("qiz_zentag=trace");
    const auto output =
        sign(request("https://h/", {{"Cookie", "s=" + std::string(kCookie)}}), V4{params(identity, c.settings)}, {});
    ASSERT_TRUE(output);
    const auto lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.target, "qiz_zentag::http_request::sign");
      std::string text = line.message;
      for (const auto& field : line.fields) text += "\n" + field.name + "=" + field.value;
      for (const std::string_view secret_text : {kToken, kCookie, std::string_view(secret)}) {
        EXPECT_EQ(text.find(secret_text), std::string::npos) << secret_text << " in " << text;
      }
    }
  }
}

}  // namespace
}  // namespace qiz::zentag::http_request
