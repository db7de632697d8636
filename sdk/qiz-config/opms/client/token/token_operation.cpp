/*
 * Asks for a session token over HTTP and turns the answer into a TtlToken or a TokenError. The
 * operation built at the end joins a serializer, which writes the wanted lifetime into a header,
 * with a deserializer, which passes the response to parse_token_response and erases the type of
 * the result. The same header name carries the requested lifetime out and the granted one back. No
 * state is kept between calls; turning the lifetime into an expiry time is left to TokenResolver.
 */
#include "sdk/qiz-config/opms/client/token/token_operation.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/bytes/utf8.hpp"
#include "sdk/qiz-forgix-runtime-api/ser_de.hpp"
#include "sdk/qiz-forgix-runtime/client/http/connection_poisoning/connection_poisoning_interceptor.hpp"
#include "sdk/qiz-forgix-types/fatal.hpp"

namespace qiz::config::opms::client::token {

namespace {

namespace runtime_api = qiz::forgix::runtime_api;
namespace types = qiz::forgix::types;

// PUT of the token path with the requested lifetime, empty body.
class TokenSerializer final : public runtime_api::SerializeRequest {
 public:
  explicit TokenSerializer(types::Duration ttl) : ttl_(ttl) {}
  std::string debug() const override { return "OpmsTokenSerializer { ttl: " + types::duration_text(ttl_) + " }"; }
  std::expected<runtime_api::HttpRequest, types::BoxError> serialize_input(runtime_api::Input,
                                                                           types::ConfigBag&) const override {
    auto uri = runtime_api::Uri::parse(std::string(kTokenPath));
    // The path is a constant, so a parse failure is a programming error and not something a caller
    // could handle.
    if (!uri) types::fatal("the token path is a valid target");
    runtime_api::HttpRequest request{.method = "PUT", .uri = std::move(*uri), .headers = {}};
    // Only the whole seconds are sent: a lifetime of 300 s goes out as "300".
    if (!request.headers.insert(kTokenTtlHeader, std::to_string(ttl_.seconds))) types::fatal("decimal header value");
    return request;
  }

 private:
  types::Duration ttl_;
};

class TokenDeserializer final : public runtime_api::DeserializeResponse {
 public:
  std::string debug() const override { return "OpmsTokenDeserializer"; }
  runtime_api::DeserializeResult deserialize_nonstreaming(const runtime_api::HttpResponse& response,
                                                          const kelvo::platform::log::Span&) const override {
    auto token = parse_token_response(response);
    if (!token) {
      // The TokenError is type-erased here, so its type must stay the one named in the build call
      // below.
      return std::unexpected(
          runtime_api::OrchestratorError::operation(runtime_api::Error::erase(TokenError(token.error()))));
    }
    return runtime_api::Output::erase(std::move(*token));
  }
};

// Tab is the one control character let through. Bytes from 0x80 up pass as well and are left to
// the UTF-8 check. The parameter is unsigned because a signed char of 0xC3 would be negative and
// count as below 0x20.
bool is_forbidden_token_byte(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

// An unsigned decimal with at most one leading "+"; nothing for anything else.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // from_chars accepts no plus sign, so it is taken off first: "+300" gives 300, while "++300"
  // still holds a sign and fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 18446744073709551615 is all digits but does not fit, and ends here as no value
  // instead of wrapping round.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The order of the checks decides which error is reported: the two refusing statuses come before
// the body, and the body before the lifetime header. An answer with a control character and no
// header is therefore InvalidToken, not NoTtl.
std::expected<TtlToken, TokenError> parse_token_response(const runtime_api::HttpResponse& response) {
  if (response.status == 400) return std::unexpected(TokenErrorKind::InvalidParameters);
  if (response.status == 403) return std::unexpected(TokenErrorKind::Forbidden);
  const auto& bytes = response.body.bytes();
  if (!bytes) types::fatal("non-streaming response");
  const std::string_view body = bytes->view();
  if (std::ranges::any_of(body, [](char c) { return is_forbidden_token_byte(static_cast<unsigned char>(c)); })) {
    return std::unexpected(TokenErrorKind::InvalidToken);
  }
  const runtime_api::HeaderValue* ttl_header = response.headers.get(kTokenTtlHeader);
  if (!ttl_header || !kelvo::platform::bytes::is_utf8(ttl_header->as_str())) {
    return std::unexpected(TokenErrorKind::NoTtl);
  }
  const auto seconds = parse_seconds(ttl_header->as_str());
  if (!seconds) return std::unexpected(TokenErrorKind::InvalidTtl);
  // Header values hold UTF-8 only: a token that is not could never be sent back.
  auto value = runtime_api::HeaderValue::from_text(std::string(body), true);
  if (!value) return std::unexpected(TokenErrorKind::InvalidToken);
  return TtlToken{std::move(*value), types::Duration::from_secs(*seconds)};
}

TokenOperation build_token_operation(runtime_api::SharedRuntimePlugin common_plugin, types::Duration ttl) {
  qiz::forgix::runtime::client::orchestrator::OperationBuilder builder;
  builder.service_name("opms").operation_name("get-token").runtime_plugin(std::move(common_plugin)).no_auth();
  builder.interceptor(runtime_api::SharedInterceptor::make<
                      qiz::forgix::runtime::client::http::connection_poisoning::ConnectionPoisoningInterceptor>());
  builder.serializer(runtime_api::SharedRequestSerializer::make<TokenSerializer>(ttl))
      .deserializer(runtime_api::SharedResponseDeserializer::make<TokenDeserializer>());
  // These types must match what the deserializer erases: a TtlToken on success and a TokenError on
  // failure.
  return std::move(builder).build<NoInput, TtlToken, TokenError>();
}

}  // namespace qiz::config::opms::client::token
