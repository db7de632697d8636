#include "sdk/qiz-zentag/http_request/canonical_request.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sdk/qiz-zentag/http_request/normalize.hpp"
#include "sdk/qiz-zentag/http_request/percent_encoding.hpp"
#include "sdk/qiz-zentag/tests/signing_fixture.hpp"

namespace qiz::zentag::http_request {
namespace {

using namespace qiz::zentag::testing;

const std::string kEmpty(kEmptySha256);
// host and x-vrx-date only, empty body: what most header-signed requests end with.
const std::string kPlainTail = "host:h\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-date\n" + kEmpty;
const std::string kPresignedQuery =
    "X-Vrx-Algorithm=QIZ4-HMAC-SHA256&X-Vrx-Credential=AKID%2F20240102%2Fus-east-1%2Fsvc%2Fqiz4_request"
    "&X-Vrx-Date=20240102T030405Z&X-Vrx-Expires=300";

struct CanonicalCase {
  std::string label;
  std::string uri;
  std::vector<SignableRequest::Header> headers = {};
  SigningSettings settings = {};
  std::optional<std::string_view> token = std::nullopt;
  std::string expected;
};

SigningSettings with_path(UriPathNormalizationMode normalization, PercentEncodingMode encoding) {
  SigningSettings settings;
  settings.uri_path_normalization_mode = normalization;
  settings.percent_encoding_mode = encoding;
  return settings;
}

SigningSettings token_excluded() {
  SigningSettings settings;
  settings.session_token_mode = SessionTokenMode::Exclude;
  return settings;
}

SigningSettings with_content_header() {
  SigningSettings settings;
  settings.payload_checksum_kind = PayloadChecksumKind::XVrxSha256;
  return settings;
}

constexpr auto kOn = UriPathNormalizationMode::Enabled;
constexpr auto kOff = UriPathNormalizationMode::Disabled;

std::vector<CanonicalCase> text_form_cases() {
  return {
      CanonicalCase{.label = "dot_dot", .uri = "https://h/a/b/../c", .expected = "GET\n/a/c\n\n" + kPlainTail},
      CanonicalCase{.label = "dot", .uri = "https://h/a/./b", .expected = "GET\n/a/b\n\n" + kPlainTail},
      CanonicalCase{.label = "double_slashes", .uri = "https://h//a//b", .expected = "GET\n/a/b\n\n" + kPlainTail},
      CanonicalCase{.label = "above_root", .uri = "https://h/..", .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "trailing_dot", .uri = "https://h/a/b/.", .expected = "GET\n/a/b/\n\n" + kPlainTail},
      CanonicalCase{.label = "trailing_dot_dot", .uri = "https://h/a/b/..", .expected = "GET\n/a/\n\n" + kPlainTail},
      CanonicalCase{
          .label = "relative", .uri = "a/b", .headers = {{"Host", "h"}}, .expected = "GET\n/a/b\n\n" + kPlainTail},
      CanonicalCase{.label = "unnormalised",
                    .uri = "https://h/a/./b",
                    .settings = with_path(kOff, PercentEncodingMode::Double),
                    .expected = "GET\n/a/./b\n\n" + kPlainTail},
      CanonicalCase{.label = "encoded_slash_double",
                    .uri = "https://h/a%2Fb",
                    .settings = with_path(kOn, PercentEncodingMode::Double),
                    .expected = "GET\n/a%252Fb\n\n" + kPlainTail},
      CanonicalCase{.label = "encoded_slash_single",
                    .uri = "https://h/a%2Fb",
                    .settings = with_path(kOn, PercentEncodingMode::Single),
                    .expected = "GET\n/a%2Fb\n\n" + kPlainTail},
      CanonicalCase{
          .label = "query_sorted", .uri = "https://h/?b=2&a=3&a=1", .expected = "GET\n/\na=1&a=3&b=2\n" + kPlainTail},
      CanonicalCase{
          .label = "query_empty_before_fragment", .uri = "https://h/?#x=1", .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "query_lone_name", .uri = "https://h/?a", .expected = "GET\n/\na=\n" + kPlainTail},
      CanonicalCase{
          .label = "query_empty_pairs", .uri = "https://h/?a=1&&b=2&", .expected = "GET\n/\na=1&b=2\n" + kPlainTail},
      CanonicalCase{.label = "query_plus", .uri = "https://h/?x=a+b", .expected = "GET\n/\nx=a%20b\n" + kPlainTail},
      CanonicalCase{.label = "query_tilde", .uri = "https://h/?x=%7e", .expected = "GET\n/\nx=~\n" + kPlainTail},
      CanonicalCase{.label = "query_slash", .uri = "https://h/?x=a/b", .expected = "GET\n/\nx=a%2Fb\n" + kPlainTail},
      CanonicalCase{
          .label = "query_not_utf8", .uri = "https://h/?x=%FF", .expected = "GET\n/\nx=%EF%BF%BD\n" + kPlainTail},
      CanonicalCase{
          .label = "blanks_folded",
          .uri = "https://h/",
          .headers = {{"X-Test", "  a   b  "}},
          .expected = "GET\n/\n\nhost:h\nx-test:a b\nx-vrx-date:20240102T030405Z\n\nhost;x-test;x-vrx-date\n" + kEmpty},
      CanonicalCase{
          .label = "tab_kept",
          .uri = "https://h/",
          .headers = {{"X-Test", "a\tb"}},
          .expected =
              "GET\n/\n\nhost:h\nx-test:a\tb\nx-vrx-date:20240102T030405Z\n\nhost;x-test;x-vrx-date\n" + kEmpty},
      CanonicalCase{
          .label = "names_merged",
          .uri = "https://h/",
          .headers = {{"X-Foo", "1"}, {"x-foo", "2"}},
          .expected = "GET\n/\n\nhost:h\nx-foo:1,2\nx-vrx-date:20240102T030405Z\n\nhost;x-foo;x-vrx-date\n" + kEmpty},
      CanonicalCase{.label = "https_443", .uri = "https://h:443/", .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "https_8443",
                    .uri = "https://h:8443/",
                    .expected = "GET\n/\n\nhost:h:8443\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-date\n" + kEmpty},
      CanonicalCase{.label = "http_80", .uri = "http://h:80/", .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "no_port_no_path", .uri = "http://h", .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "own_host",
                    .uri = "https://h/",
                    .headers = {{"Host", "other"}},
                    .expected = "GET\n/\n\nhost:other\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-date\n" + kEmpty},
      CanonicalCase{.label = "default_exclusions",
                    .uri = "https://h/",
                    .headers = {{"Authorization", "a"},
                                {"User-Agent", "u"},
                                {"X-Vorp-Trace-Id", "t"},
                                {"Transfer-Encoding", "chunked"}},
                    .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "token_included",
                    .uri = "https://h/",
                    .token = "tok",
                    .expected = "GET\n/\n\nhost:h\nx-vrx-date:20240102T030405Z\nx-vrx-security-token:tok\n\n"
                                "host;x-vrx-date;x-vrx-security-token\n" +
                                kEmpty},
      CanonicalCase{.label = "token_excluded",
                    .uri = "https://h/",
                    .settings = token_excluded(),
                    .token = "tok",
                    .expected = "GET\n/\n\n" + kPlainTail},
      CanonicalCase{.label = "content_header",
                    .uri = "https://h/",
                    .settings = with_content_header(),
                    .expected = "GET\n/\n\nhost:h\nx-vrx-content-sha256:" + kEmpty +
                                "\nx-vrx-date:20240102T030405Z\n\nhost;x-vrx-content-sha256;x-vrx-date\n" + kEmpty},
      CanonicalCase{.label = "presigned",
                    .uri = "https://h/",
                    .headers = {{"X-Vrx-User-Agent", "ua"}},
                    .settings = presigned({300, 999'999'999}),
                    .expected = "GET\n/\n" + kPresignedQuery + "&X-Vrx-SignedHeaders=host\nhost:h\n\nhost\n" + kEmpty},
      CanonicalCase{.label = "presigned_token",
                    .uri = "https://h/",
                    .settings = presigned({300, 999'999'999}),
                    .token = "t/k",
                    .expected = "GET\n/\n" + kPresignedQuery +
                                "&X-Vrx-Security-Token=t%2Fk&X-Vrx-SignedHeaders=host\nhost:h\n\nhost\n" + kEmpty}};
}

TEST(ZentagCanonicalRequest, TextForm) {
  for (const CanonicalCase& c : text_form_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.label));
    const Identity identity = credentials_identity(c.token);
    const SignableRequest signable = request(c.uri, c.headers);
    auto canonical = CanonicalRequest::build(signable, params(identity, c.settings));
    ASSERT_TRUE(canonical) << debug_text(canonical.error());
    EXPECT_EQ(canonical->to_string(), c.expected);
    const SignedHeaders& signed_headers = canonical->values().signed_headers();
    EXPECT_TRUE(std::ranges::is_sorted(signed_headers.headers));
  }
}

TEST(ZentagCanonicalRequest, BlankIsEncodedOnce) {
  std::string storage;
  EXPECT_EQ(kelvo::shared_types::percent_encode(normalize_uri_path("/a b", storage), kPathSet), "/a%20b");
}

TEST(ZentagCanonicalRequest, UnchangedPathAndValueAreViews) {
  std::string storage;
  const std::string_view path = "/a/b";
  EXPECT_EQ(normalize_uri_path(path, storage).data(), path.data());
  const std::string_view value = " a b ";
  EXPECT_EQ(normalize_header_value(value, storage).data(), value.data() + 1);
}

struct RejectCase {
  std::string label;
  std::vector<SignableRequest::Header> headers;
  std::optional<std::string_view> token = std::nullopt;
  std::optional<std::string> precomputed_hash = std::nullopt;
  CanonicalRequestError::Kind kind;
};

std::vector<RejectCase> bad_input_cases() {
  return {
      RejectCase{.label = "blank_in_name",
                 .headers = {{"X Foo", "1"}},
                 .kind = CanonicalRequestError::Kind::InvalidHeaderName},
      RejectCase{.label = "colon_in_name",
                 .headers = {{"X:Foo", "1"}},
                 .kind = CanonicalRequestError::Kind::InvalidHeaderName},
      RejectCase{.label = "non_ascii_name",
                 .headers = {{"X-\xc3\x84", "1"}},
                 .kind = CanonicalRequestError::Kind::InvalidHeaderName},
      RejectCase{.label = "line_feed",
                 .headers = {{"X-Foo", "a\nb"}},
                 .kind = CanonicalRequestError::Kind::InvalidHeaderValue},
      RejectCase{
          .label = "delete", .headers = {{"X-Foo", "a\x7f"}}, .kind = CanonicalRequestError::Kind::InvalidHeaderValue},
      RejectCase{.label = "token_control",
                 .headers = {},
                 .token = "t\x01k",
                 .kind = CanonicalRequestError::Kind::InvalidHeaderValue},
      RejectCase{.label = "precomputed_control",
                 .headers = {},
                 .precomputed_hash = "ab\rcd",
                 .kind = CanonicalRequestError::Kind::InvalidHeaderValue}};
}

TEST(ZentagCanonicalRequest, BadInput) {
  for (const RejectCase& c : bad_input_cases()) {
    SCOPED_TRACE(::testing::PrintToString(c.label));
    const Identity identity = credentials_identity(c.token);
    const SignableRequest signable = request(
        "https://h/", c.headers,
        c.precomputed_hash ? SignableBody(SignableBody::Precomputed{*c.precomputed_hash}) : SignableBody::bytes(""));
    auto canonical = CanonicalRequest::build(signable, params(identity, with_content_header()));
    ASSERT_FALSE(canonical);
    EXPECT_EQ(canonical.error().kind(), c.kind);
  }
}

TEST(ZentagCanonicalRequest, InvalidUrisAreRejected) {
  for (const std::string_view uri : {"https://ex ample.com/", "https://h/?x=%zz"}) {
    auto made = SignableRequest::make("GET", uri, {}, SignableBody::bytes(""));
    ASSERT_FALSE(made) << uri;
    ASSERT_TRUE(made.error().source());
    EXPECT_EQ(made.error().source()->to_string(), "the uri was invalid") << uri;
  }
}

TEST(ZentagCanonicalRequest, ThousandHeadersOfEightKiB) {
  const std::string value(8 * 1024, 'v');
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("x-h" + std::to_string(i));
  std::vector<SignableRequest::Header> headers;
  for (const std::string& name : names) headers.emplace_back(name, value);
  const Identity identity = credentials_identity();
  const SignableRequest signable = request("https://h/", headers);
  auto canonical = CanonicalRequest::build(signable, params(identity));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->values().signed_headers().headers.size(), 1002u);
  EXPECT_GT(canonical->to_string().size(), 1000u * value.size());
}

}  // namespace
}  // namespace qiz::zentag::http_request
