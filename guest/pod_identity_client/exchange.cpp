/*
 * Sends one GET carrying the service-account token and turns the reply into credentials or into an
 * error that says which step failed. exchange_token_at sends the request, read_body gathers the
 * body, answer_of judges the status and then the body, and parse_wire_response checks the JSON.
 * Wiping is spread along this path: the token as exchange_token_at ends, the body after it was
 * parsed, the credentials in their destructor.
 */
#include "guest/pod_identity_client/exchange.hpp"

#include <fmt/format.h>

#include "crypto/bindings/secret.hpp"
#include "guest/pod_identity_client/body_text.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status_text.hpp"
#include "platform/json/fields.hpp"
#include "platform/json/strict.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::guest::pod_identity_client {

namespace {

using platform::Error;
using platform::Result;

// The whole body, refused beyond kMaxResponseBody.
platform::Awaitable<Result<std::string>> read_body(platform::http::Response& response) {
  std::string body;
  for (;;) {
    auto frame = co_await response.next_frame();
    // There are two layers here: a failed result is a broken transfer, while a result holding
    // nothing is the regular end of the body.
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return body;
    // Checked before appending, so body never holds more than the limit; exactly kMaxResponseBody
    // bytes still pass.
    if (body.size() + (*frame)->size() > kMaxResponseBody) {
      co_return std::unexpected(Error(fmt::format("body exceeds {} bytes", kMaxResponseBody)));
    }
    body += **frame;
  }
}

platform::http::ClientSettings one_shot_settings() {
  platform::http::ClientSettings settings;
  settings.follow_redirects = false;  // a redirect is an answer like any other
  return settings;
}

// The agent's answer to a call that got one: its credentials, or why there are none.
Result<WireResponse> answer_of(const platform::http::Response& response, const Result<std::string>& body) {
  const unsigned status = response.status();
  // The status is judged before the outcome of the read, so a 500 whose body breaks off is
  // reported as a 500 with empty text and not as a read failure.
  if (status < 200 || status > 299) {
    const std::string text = body ? body_text(*body, response.header("content-type")) : std::string();
    return std::unexpected(
        Error(fmt::format("pod identity agent returned {}: {}", platform::http::status_text(status), text)));
  }
  if (!body) return std::unexpected(Error(body.error()).with_context("read pod identity agent response body"));
  auto parsed = parse_wire_response(*body);
  if (!parsed) return std::unexpected(std::move(parsed.error()).with_context("parse pod identity agent response"));
  return parsed;
}

}  // namespace

// A declared destructor leaves the struct without an implicit move, so even std::move copies the
// strings, and each copy wipes its own.
WireResponse::~WireResponse() {
  crypto::bindings::zeroize(access_key_id);
  crypto::bindings::zeroize(secret_access_key);
  crypto::bindings::zeroize(token);
}

Result<WireResponse> parse_wire_response(std::string_view json) {
  auto document = platform::json::parse_strict(json);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(Error("invalid type: expected an object"));
  auto key_id = platform::json::required_string(*document, "AccessKeyId");
  if (!key_id) return std::unexpected(std::move(key_id.error()));
  auto secret = platform::json::required_string(*document, "SecretAccessKey");
  if (!secret) return std::unexpected(std::move(secret.error()));
  auto token = platform::json::required_string(*document, "Token");
  if (!token) return std::unexpected(std::move(token.error()));
  // Only the type is checked; WireResponse has no place for the value.
  if (auto expiration = platform::json::expect_optional_string(*document, "Expiration"); !expiration) {
    return std::unexpected(std::move(expiration.error()));
  }
  return WireResponse{std::move(*key_id), std::move(*secret), std::move(*token)};
}

platform::Awaitable<Result<WireResponse>> exchange_token_at(platform::async::Clock& clock, std::string url,
                                                            std::string token) {
  // Set up before anything can suspend or return, so that the early exits wipe the token too.
  const crypto::bindings::ZeroizeOnExit wipe_token(token);
  platform::http::Client client(clock, one_shot_settings());
  platform::http::Request request("GET", std::move(url));
  // White space around the token has to go, as a trailing newline cannot be part of a header
  // value.
  request.headers.push_back({"authorization", std::string(shared_types::trim_white_space(token))});
  request.overall_timeout = kExchangeTimeout;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()).with_context("call pod identity agent"));
  auto body = co_await read_body(*response);
  auto answer = answer_of(*response, body);
  // Has to come after answer_of, which still reads the body; the answer holds strings of its own.
  if (body) crypto::bindings::zeroize(*body);
  co_return answer;
}

}  // namespace kelvo::guest::pod_identity_client
