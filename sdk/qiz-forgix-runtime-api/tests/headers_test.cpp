#include "sdk/qiz-forgix-runtime-api/headers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-forgix-runtime-api/byte_stream_error.hpp"
#include "sdk/qiz-forgix-runtime-api/http_request.hpp"
#include "sdk/qiz-forgix-runtime-api/http_request_conversion.hpp"
#include "sdk/qiz-forgix-runtime-api/http_response.hpp"
#include "sdk/qiz-forgix-runtime-api/request_id.hpp"
#include "sdk/qiz-forgix-runtime-api/value_serialization_error.hpp"

namespace qiz::forgix::runtime_api {
namespace {

using kelvo::platform::bytes::Bytes;

enum class Source { Owned, Raw, Render };

struct Case {
  Source source;
  std::string_view name;
  std::string_view bytes;
  std::string_view result;
};

// The header map's rendering with the value in it, or the error's text; for
// Render, the rendering of the raw bytes as the HTTP layer holds them.
std::string outcome(const Case& c) {
  if (c.source == Source::Render) return debug_header_value(c.name, c.bytes, false);
  auto value = c.source == Source::Owned ? HeaderValue::from_text(std::string(c.bytes))
                                         : HeaderValue::from_raw({Bytes::copy_from(c.bytes)});
  if (!value) return "error: " + value.error().to_string();
  Headers headers;
  if (auto inserted = headers.insert(c.name, std::move(*value)); !inserted) return "error: " + inserted.error().to_string();
  return debug_text(headers);
}

TEST(ForgixHeaders, ValuesAreCheckedAndRenderedWithSecretsRedacted) {
  const std::string forty(40, 'k');
  const Case cases[] = {
      {Source::Owned, "x-a", "\xC3\xA9", R"({"x-a": "é"})"},
      {Source::Owned, "x-a", "a\tb", R"({"x-a": "a\tb"})"},
      {Source::Owned, "x-a", "a\x7F", "error: invalid header value"},
      {Source::Owned, "x-a", "a\nb", "error: invalid header value"},
      {Source::Owned, "x-a", "\xE9", "error: header value `\xEF\xBF\xBD` contains non-UTF8 octet at index 0"},
      {Source::Raw, "x-a", "a\xFF" "b", "error: header value `a\xEF\xBF\xBD" "b` contains non-UTF8 octet at index 1"},
      {Source::Owned, "Authorization", forty, R"({"authorization": ** redacted (length=40) **})"},
      {Source::Owned, "X-Vrx-Security-Token", "tok", R"({"x-vrx-security-token": ** redacted (length=3) **})"},
      {Source::Owned, "bad name", "v", "error: invalid header name"},
      {Source::Render, "user-agent", "\xFF\xFE", "** non-utf8 (length=2) **"},
      {Source::Render, "x-a", "a\x1b[31mb\"", R"("a\u{1b}[31mb\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c), c.result) << c.name << ": " << c.bytes;
}

TEST(ForgixHeaders, NonUtf8ErrorDebugFormKeepsTheBytesAndWhereTheyWentWrong) {
  auto bad = HeaderValue::from_raw({Bytes::copy_from(std::string_view("a\xFF" "b"))});
  ASSERT_FALSE(bad);
  EXPECT_EQ(debug_text(bad.error()),
            "HttpError { kind: NonUtf8Header { error: Utf8Error { valid_up_to: 1, error_len: Some(1) }, "
            "value: [97, 255, 98] }, source: None }");
  auto cut = HeaderValue::from_raw({Bytes::copy_from(std::string_view("a\xE2\x82"))});
  ASSERT_FALSE(cut);
  EXPECT_NE(debug_text(cut.error()).find("error_len: None"), std::string::npos);
}

TEST(ForgixHeaders, VisibleTextOnlyForAsciiSpaceAndTab) {
  const struct {
    std::string_view bytes;
    std::optional<std::string_view> text;
  } cases[] = {
      {"max-age=60, public", "max-age=60, public"},
      {"a\tb", "a\tb"},
      {"", ""},
      {"caf\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = HeaderValue::from_text(std::string(c.bytes));
    ASSERT_TRUE(value) << c.bytes;
    EXPECT_EQ(value->visible_text(), c.text) << c.bytes;
  }
}

TEST(ForgixHeaders, HttpErrorCauseIsItsSourceNotPartOfItsText) {
  const auto boxed =
      types::box_error(HttpError(HttpError::Kind::InvalidUri, types::box_error(kelvo::platform::Error("bad port"))));
  ASSERT_NE(boxed->source(), nullptr);
  EXPECT_EQ(boxed->display(), "endpoint is not a valid URI");
  EXPECT_EQ(types::display_error_context(*boxed),
            R"(endpoint is not a valid URI: bad port (HttpError { kind: InvalidUri, )"
            R"(source: Some(Error { message: "bad port", source: None }) }))");
}

TEST(ForgixHeaders, StaticValueWithInvalidBytesStopsTheProgram) {
  EXPECT_EQ(HeaderValue::from_static("text/plain; q=1").as_str(), "text/plain; q=1");
  EXPECT_DEATH((void)HeaderValue::from_static("a\nb"), "HeaderValue::from_static with invalid bytes");
}

TEST(ForgixHeaders, NamesIgnoreCaseAndInsertReplacesEveryValue) {
  Headers headers;
  ASSERT_TRUE(headers.append("Accept", std::string("a")));
  ASSERT_TRUE(headers.append("x-b", std::string("b")));
  ASSERT_TRUE(headers.append("ACCEPT", std::string("c")));
  EXPECT_EQ(debug_text(headers), R"({"accept": "a", "accept": "c", "x-b": "b"})");
  EXPECT_EQ(headers.get("accept")->as_str(), "a");
  EXPECT_EQ(headers.get_all("AcCePt").size(), 2u);

  ASSERT_TRUE(headers.insert("aCCept", std::string("d")));
  EXPECT_EQ(debug_text(headers), R"({"accept": "d", "x-b": "b"})");
  EXPECT_TRUE(headers.remove("X-B"));
  EXPECT_FALSE(headers.contains("x-b"));
  EXPECT_EQ(debug_text(headers), R"({"accept": "d"})");
}

TEST(ForgixHeaders, SensitiveMarkSurvivesConversionAndCopies) {
  const std::string token = "AQAEAFTiXW0c5vGu9YfpC3KEAA==";
  auto value = HeaderValue::from_raw({Bytes::copy_from(token), true});
  ASSERT_TRUE(value);
  Headers headers;
  ASSERT_TRUE(headers.insert("x-qiz-vx9-metadata-token", *value));
  const Headers copy = headers;
  const std::string redacted = R"({"x-qiz-vx9-metadata-token": ** redacted (length=28) **})";
  EXPECT_EQ(debug_text(headers), redacted);
  EXPECT_EQ(debug_text(copy), redacted);

  auto round_trip = HeaderValue::from_raw(copy.get("x-qiz-vx9-metadata-token")->to_raw());
  ASSERT_TRUE(round_trip);
  EXPECT_TRUE(round_trip->is_sensitive());

  HttpRequest request{"PUT", *Uri::parse("/latest/api/token"), headers};
  auto clone = request.try_clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(debug_text(clone->headers), redacted);
  EXPECT_EQ(debug_text(*clone).find(token), std::string::npos) << debug_text(*clone);
}

TEST(ForgixHeaders, ClientRequestConvertsOrNamesTheInvalidPart) {
  using kelvo::platform::http::Header;
  const struct {
    std::string_view method;
    std::string_view url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    std::string_view result;
  } cases[] = {
      {"GET", "/latest/meta-data/mac", {}, std::nullopt,
       R"(HttpRequest { method: "GET", uri: "/latest/meta-data/mac", headers: {}, )"
       R"(body: SdkBody { inner: Once(Some(b"")), retryable: true } })"},
      {"PUT", "http://localhost:8080/token", {{"X-A", "1"}, {"x-a", "2"}}, "body",
       R"(HttpRequest { method: "PUT", uri: "http://localhost:8080/token", headers: {"x-a": "1", "x-a": "2"}, )"
       R"(body: SdkBody { inner: Once(Some(b"body")), retryable: true } })"},
      {"G T", "/", {}, std::nullopt, "invalid HTTP method"},
      {"GET", "http://[::1/", {}, std::nullopt, "endpoint is not a valid URI"},
      {"GET", "/", {{"bad name", "v"}}, std::nullopt, "invalid header name"},
      {"GET", "/", {{"x-a", "a\nb"}}, std::nullopt, "invalid header value"},
      {"GET", "/", {{"x-a", "\xE9"}}, std::nullopt,
       "header value `\xEF\xBF\xBD` contains non-UTF8 octet at index 0"},
  };
  for (const auto& c : cases) {
    kelvo::platform::http::Request request{std::string(c.method), std::string(c.url)};
    request.headers = c.headers;
    request.body = c.body;
    auto converted = to_sdk_request(std::move(request));
    EXPECT_EQ(converted ? debug_text(*converted) : converted.error().to_string(), c.result) << c.method << " " << c.url;
  }
}

TEST(ForgixHeaders, ResponseDebugFormAndExtensionsByType) {
  HttpResponse response;
  response.extensions.insert(std::string("kept"));
  response.extensions.insert(std::string("replaced"));
  ASSERT_TRUE(response.headers.insert("x-vrx-request-id", std::string("r1")));
  EXPECT_EQ(*response.extensions.get<std::string>(), "replaced");
  EXPECT_EQ(response.extensions.get<int>(), nullptr);
  EXPECT_EQ(debug_text(response),
            R"(Response { status: StatusCode(200), headers: {"x-vrx-request-id": "r1"}, )"
            R"(body: SdkBody { inner: Once(Some(b"")), retryable: true }, extensions: Extensions { extensions_1x: Extensions } })");
}

}  // namespace
}  // namespace qiz::forgix::runtime_api

namespace qiz::forgix::runtime_api {
namespace {

TEST(ForgixHeaders, RequestIdPrefersTheFirstNameAndItsFirstValue) {
  Headers both;
  ASSERT_TRUE(both.append("X-Vrx-Request-Id", std::string("second")));
  ASSERT_TRUE(both.append("x-vorp-requestid", std::string("first")));
  ASSERT_TRUE(both.append("x-vorp-requestid", std::string("later")));
  EXPECT_EQ(extract_request_id(both), "first");

  Headers fallback;
  ASSERT_TRUE(fallback.append("x-vrx-request-id", std::string("second")));
  EXPECT_EQ(extract_request_id(fallback), "second");
  EXPECT_EQ(extract_request_id(Headers()), std::nullopt);
}

TEST(ForgixHeaders, SerializationAndByteStreamErrorTexts) {
  using Kind = ValueSerializationError::Kind;
  EXPECT_EQ(ValueSerializationError(Kind::TypeMismatch, "expected string").to_string(), "type mismatch: expected string");
  EXPECT_EQ(ValueSerializationError(Kind::Custom, "as given").to_string(), "as given");
  EXPECT_EQ(ValueSerializationError::numeric_out_of_range("300", "u8").to_string(), "numeric value 300 out of range for u8");
  EXPECT_EQ(ValueSerializationError::numeric_precision_loss("1.5", "i32").to_string(),
            "numeric value 1.5 cannot be coerced to i32 without precision loss");
  const ByteStreamError length(ByteStreamError::Kind::LengthLargerThanFileSizeMinusReadOffset);
  EXPECT_EQ(length.to_string(), "`Length::Exact` was larger than file size minus read offset");
  EXPECT_EQ(debug_text(length), "LengthLargerThanFileSizeMinusReadOffset");
}

}  // namespace
}  // namespace qiz::forgix::runtime_api
