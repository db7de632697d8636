/*
 * Checks the token half of the OPMS client without a network: how an answer to a token request
 * becomes a token or a refusal, how a lifetime is added to a time, how the signer puts the token
 * on a request, and which texts the errors carry. Answers are built by hand and passed straight to
 * the parser. The signer gets an identity made in the test, so the cases share no state and can
 * run in any order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/qiz-config/opms/client/error.hpp"
#include "sdk/qiz-config/opms/client/token/token.hpp"
#include "sdk/qiz-config/opms/client/token/token_auth.hpp"
#include "sdk/qiz-config/opms/client/token/token_operation.hpp"
#include "sdk/qiz-forgix-runtime-api/testing/stub_components.hpp"
#include "sdk/qiz-forgix-runtime/system_time_math.hpp"
#include "sdk/qiz-forgix-types/text_error.hpp"

namespace qiz::config::opms::client::token {
namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

runtime_api::HttpResponse answer(std::uint16_t status, std::string body, std::optional<std::string> ttl) {
  runtime_api::HttpResponse response;
  response.status = status;
  response.body = types::SdkBody::from_bytes(kelvo::platform::bytes::Bytes(std::move(body)));
  // A missing ttl leaves the header out, while an empty string sends it with no value. The parser
  // tells the two apart: the first gives the missing header error, the second the invalid one.
  // EXPECT is used because ASSERT cannot return from a function that yields a value.
  if (ttl) {
    EXPECT_TRUE(response.headers.insert(kTokenTtlHeader, *ttl));
  }
  return response;
}

TEST(QizConfigOpmsToken, TokenAnswersAreReadOrRefusedExactly) {
  // A case with seconds set must parse; one without must fail with exactly the error text.
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> ttl;
    std::optional<std::uint64_t> seconds;  // the lifetime read, or
    std::string error;                     // the refusal's text
  };
  const std::string invalid_ttl = "the returned TTL was invalid";
  const std::string no_ttl = "token response did not contain a TTL header";
  // The lifetime is read as an unsigned 64-bit number: 18446744073709551615 is the largest that
  // fits, and one more is refused, not wrapped to 0. A leading plus is accepted, but a blank, a
  // sign without digits or a fraction is not. 400 and 403 are refused for their status even with a
  // good token and lifetime, whereas 404 and 500 without a lifetime fail for the missing header.
  const std::vector<Case> cases{
      {"the requested lifetime", 200, "abc", "21600", 21600, ""},
      {"a plus sign", 200, "abc", "+60", 60, ""},
      {"zero", 200, "abc", "0", 0, ""},
      {"the largest lifetime", 200, "abc", "18446744073709551615", 18446744073709551615u, ""},
      {"a tab in the token", 200, "a\tb", "60", 60, ""},
      {"UTF-8 above 127", 200, "\xc3\xa9t", "60", 60, ""},
      {"an empty token", 200, "", "60", 60, ""},
      {"a negative lifetime", 200, "abc", "-1", std::nullopt, invalid_ttl},
      {"an empty lifetime", 200, "abc", "", std::nullopt, invalid_ttl},
      {"a lone plus", 200, "abc", "+", std::nullopt, invalid_ttl},
      {"a fraction", 200, "abc", "1.5", std::nullopt, invalid_ttl},
      {"a word", 200, "abc", "abc", std::nullopt, invalid_ttl},
      {"a blank", 200, "abc", " 60", std::nullopt, invalid_ttl},
      {"one above the largest", 200, "abc", "18446744073709551616", std::nullopt, invalid_ttl},
      {"no lifetime", 200, "abc", std::nullopt, std::nullopt, no_ttl},
      {"a line feed in the token", 200, "a\nb", "60", std::nullopt, "invalid token"},
      {"a delete in the token", 200, "a\x7f", "60", std::nullopt, "invalid token"},
      // Header values hold UTF-8 only, so such a token could not be sent back.
      {"a token that is not UTF-8", 200, "t\xff", "60", std::nullopt, "invalid token"},
      {"400", 400, "abc", "60", std::nullopt, "invalid request parameters. This indicates an SDK bug."},
      {"403 whatever it holds", 403, "abc", "60", std::nullopt,
       "request forbidden: OPMS is disabled or the caller has insufficient permissions."},
      {"404 without lifetime", 404, "", std::nullopt, std::nullopt, no_ttl},
      {"500 without lifetime", 500, "", std::nullopt, std::nullopt, no_ttl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = parse_token_response(answer(c.status, c.body, c.ttl));
    if (c.seconds) {
      ASSERT_TRUE(token) << token.error().to_string();
      EXPECT_EQ(token->ttl, types::Duration::from_secs(*c.seconds));
      EXPECT_EQ(token->value.as_str(), c.body);
      EXPECT_TRUE(token->value.is_sensitive());
      // The token must not show in the debug form. An empty body would be found at position 0 of
      // any string, so that case searches for a control character instead.
      EXPECT_EQ(types::debug_string(*token).find(c.body.empty() ? "\x01" : c.body), std::string::npos);
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().to_string(), c.error);
    }
  }
}

TEST(QizConfigOpmsToken, TheLargestLifetimeCapsTheExpiry) {
  const types::SystemTime now{1'700'000'000, 500'000'000};
  // Adding the largest lifetime would overflow signed 64-bit seconds, so the sum stops at the
  // latest time that can be held, nanoseconds included.
  EXPECT_EQ(qiz::forgix::runtime::later_by(now, {18446744073709551615u, 0}),
            (types::SystemTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}));
  // The seconds alone still fit, since max - 1 plus 1 is max. The nanoseconds add up to
  // 1'100'000'000 and carry one more second, which goes over the top, so the carry has to be
  // checked too.
  EXPECT_EQ(
      qiz::forgix::runtime::later_by({std::numeric_limits<std::int64_t>::max() - 1, 600'000'000}, {1, 500'000'000}),
      (types::SystemTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}));
  // Nanoseconds count forward from the second even before the epoch: {-2, 500'000'000} is -1.5 s,
  // and 1.6 s later is 0.1 s.
  EXPECT_EQ(qiz::forgix::runtime::later_by({-2, 500'000'000}, {1, 600'000'000}), (types::SystemTime{0, 100'000'000}));
  EXPECT_EQ(qiz::forgix::runtime::later_by(now, {21600, 0}), (types::SystemTime{1'700'021'600, 500'000'000}));
}

TEST(QizConfigOpmsToken, TheSignerAppendsTheTokenAndKeepsItSensitive) {
  auto value = runtime_api::HeaderValue::from_text("token-1", true);
  ASSERT_TRUE(value);
  const runtime_api::Identity identity(std::make_shared<const Token>(Token{*value, {100, 0}}),
                                       types::SystemTime{100, 0});
  runtime_api::HttpRequest request{
      .method = "GET", .uri = *runtime_api::Uri::parse("/latest/meta-data/mac"), .headers = {}};
  // Puts a value under the same header first, so the test can tell appending from replacing: both
  // values must remain, with the token second.
  ASSERT_TRUE(request.headers.insert(kTokenHeader, "earlier"));
  const auto components = runtime_api::RuntimeComponents(runtime_api::testing::stub_parts());
  const types::ConfigBag cfg;
  ASSERT_TRUE(
      TokenSigner().sign_http_request(request, identity, runtime_api::AuthSchemeEndpointConfig{}, components, cfg));
  const auto values = request.headers.get_all(kTokenHeader);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].as_str(), "earlier");
  EXPECT_EQ(values[1].as_str(), "token-1");
  EXPECT_TRUE(values[1].is_sensitive());
  EXPECT_EQ(types::debug_string(*identity.data<Token>()).find("token-1"), std::string::npos);
}

TEST(QizConfigOpmsErrors, TextsAndSourceChains) {
  const struct {
    TokenErrorKind kind;
    const char* text;
  } kinds[] = {
      {TokenErrorKind::InvalidToken, "invalid token"},
      {TokenErrorKind::NoTtl, "token response did not contain a TTL header"},
      {TokenErrorKind::InvalidTtl, "the returned TTL was invalid"},
      {TokenErrorKind::InvalidParameters, "invalid request parameters. This indicates an SDK bug."},
      {TokenErrorKind::Forbidden, "request forbidden: OPMS is disabled or the caller has insufficient permissions."},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(TokenError(k.kind).to_string(), k.text);
    // These errors are the end of their chain. Boxing gives access to source(), which must be
    // null.
    EXPECT_EQ(types::box_error(TokenError(k.kind))->source(), nullptr);
  }
  // The outer text stays general and the detail is left to the source, so a caller has to walk the
  // chain to learn that it was a timeout.
  const OpmsError io = OpmsError::IoError{types::text_error("request has timed out")};
  EXPECT_EQ(io.to_string(), "an IO error occurred communicating with OPMS");
  EXPECT_EQ(io.source()->display(), "request has timed out");
}

}  // namespace
}  // namespace qiz::config::opms::client::token
