/*
 * Answers token requests as a registry's token server would and later judges the tokens it gave
 * out. answer() reads its parameters from the query of a GET or the form body of a POST, checks
 * the credentials against the script, and on a scripted success files the requested scopes under
 * the token. authorizes() looks a presented token up in that same map, so it accepts only what an
 * earlier successful answer() filed. The script is held by reference and read on each request, so
 * it must outlive the issuer.
 */
#include "fakes/registry_front/token_issuer.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared-types/base64.hpp"

namespace kelvo::fakes::registry_front {

namespace {

namespace http = boost::beast::http;
using scripted_http::Request;
using scripted_http::Response;
using Parameters = std::map<std::string, std::string>;

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which form_decode() takes
// as the sign of a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form encoding: "+" is a blank, "%XX" a byte; a broken escape stays as written.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '+') {
      out += ' ';
    } else if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      // The loop's own increment passes the third character: "%2F" becomes 2 * 16 + 15 = 47, a
      // slash, and reading goes on after the F.
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

// The decoded pairs of a query or a form body; the last of a repeated name counts.
Parameters decode_pairs(std::string_view encoded) {
  // Names and values are decoded only after the split, so an escaped "&" or "=" stays inside its
  // value. "scope=a&&scope=b%20c&x" gives scope "b c" and x with an empty value; the empty piece
  // between the two "&" is skipped.
  Parameters pairs;
  while (!encoded.empty()) {
    const auto amp = encoded.find('&');
    const auto pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    pairs[form_decode(pair.substr(0, equals))] =
        equals == std::string_view::npos ? std::string() : form_decode(pair.substr(equals + 1));
  }
  return pairs;
}

// The result is a view into `target`, so it must be used while the request still lives; without a
// "?" it is empty.
std::string_view query_of(std::string_view target) {
  const auto mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// Splits on any run of blanks, so an empty scope gives an empty list rather than one empty entry.
std::vector<std::string> split_scopes(const std::string& scope) {
  std::vector<std::string> scopes;
  std::istringstream words(scope);
  for (std::string word; words >> word;) scopes.push_back(word);
  return scopes;
}

Response plain(const Request& request, http::status status, std::string body) {
  Response response(status, 11);
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  response.prepare_payload();
  return response;
}

// The answer's JSON in its shape, padded with a member (or element) to `size` bytes when one is set.
std::string token_body(const TokenAnswer& answer, const std::string& token) {
  nlohmann::ordered_json body;
  switch (answer.shape) {
    case TokenShape::Both:
      // The lifetime is only told to the client; authorizes() does not look at a token's age.
      body = {{"token", token}, {"access_token", token}, {"expires_in", 300}};
      break;
    case TokenShape::AccessToken:
      body = {{"access_token", token}};
      break;
    case TokenShape::EmptyToken:
      body = {{"token", ""}, {"access_token", "unused-" + token}};
      break;
    case TokenShape::Array:
      body = nlohmann::ordered_json::array({"token", token});
      break;
  }
  if (!answer.size) return body.dump();
  // The empty padding goes in before the measuring, so `bare` already counts its name and quotes
  // and each "x" adds exactly one byte. An AccessToken answer for front-token-1 measures 45 bytes,
  // so a size of 100 takes 55 of them.
  auto& padding = body.is_array() ? body.emplace_back("") : (body["padding"] = "");
  const auto bare = body.dump().size();
  // A size below the bare answer cannot be met; the bare answer goes out.
  if (*answer.size >= bare) padding = std::string(*answer.size - bare, 'x');
  return body.dump();
}

}  // namespace

Response TokenIssuer::answer(const Request& request) {
  Parameters parameters;
  if (request.method() == http::verb::get) {
    parameters = decode_pairs(query_of(request.target()));
    // A GET without the header skips this block and gets its token anonymously; one with the
    // header must pass, as bad credentials do not fall back to anonymous.
    if (const auto credentials = request.find(http::field::authorization); credentials != request.end()) {
      const std::string_view value = credentials->value();
      if (!value.starts_with("Basic ")) return plain(request, http::status::unauthorized, R"({"details":"not Basic"})");
      const auto decoded = shared_types::decode_base64_strict(value.substr(6));
      // Cut at the first colon, so a password may hold colons itself. Undecodable base64 and a
      // missing colon both end as an unknown user, and the test for that comes first below, which
      // keeps `decoded` from being read when it is empty.
      const auto colon = decoded ? decoded->find(':') : std::string::npos;
      const auto user = colon == std::string::npos ? script_.users.end() : script_.users.find(decoded->substr(0, colon));
      if (user == script_.users.end() || user->second != decoded->substr(colon + 1)) {
        return plain(request, http::status::unauthorized, R"({"details":"incorrect username or password"})");
      }
    }
  } else if (request.method() == http::verb::post) {
    parameters = decode_pairs(request.body());
    for (const char* required : {"grant_type", "refresh_token", "service", "scope", "client_id"}) {
      // Only presence counts here: "scope=" passes with an empty value. The first name missing in
      // the order of the list is the one reported.
      if (!parameters.contains(required)) {
        return plain(request, http::status::bad_request, fmt::format(R"({{"details":"missing {}"}})", required));
      }
    }
    if (parameters["grant_type"] != "refresh_token") {
      return plain(request, http::status::bad_request, R"({"details":"unsupported grant_type"})");
    }
    if (!script_.refresh_tokens.contains(parameters["refresh_token"])) {
      return plain(request, http::status::unauthorized, R"({"details":"invalid refresh token"})");
    }
  } else {
    return plain(request, http::status::method_not_allowed, "");
  }
  // The number goes up for each request that passed the checks, even if the scripted status is a
  // failure, so after a scripted failure the next token is front-token-2.
  auto token = fmt::format("front-token-{}", ++count_);
  // The token is cleared before it is filed, so the scopes stand under the empty token the client
  // is sent. The access_token beside it, "unused-", is not filed, and a client that presents it is
  // refused.
  if (script_.token_answer.shape == TokenShape::EmptyToken) token.clear();
  const auto status = static_cast<http::status>(script_.token_answer.status);
  // With a failure status the body still carries the token, but authorizes() will not know it.
  if (http::to_status_class(status) == http::status_class::successful) {
    // A GET may leave scope out; the lookup then yields an empty string, and the token is good
    // only for the check without a repository.
    scopes_[token] = split_scopes(parameters["scope"]);
  }
  return plain(request, status, token_body(script_.token_answer, token));
}

bool TokenIssuer::authorizes(std::string_view authorization, std::string_view repository) const {
  // Beast drops the blank after "Bearer" when the token is empty.
  if (!authorization.starts_with("Bearer")) return false;
  auto token = authorization.substr(6);
  if (token.starts_with(' ')) token.remove_prefix(1);
  const auto scopes = scopes_.find(std::string(token));
  if (scopes == scopes_.end()) return false;
  if (repository.empty()) return true;
  // The closing colon makes the name match whole: a scope for "app2" does not open "app".
  const auto wanted = fmt::format("repository:{}:", repository);
  return std::ranges::any_of(scopes->second, [&](const std::string& scope) {
    if (!scope.starts_with(wanted)) return false;
    const auto actions = std::string_view(scope).substr(wanted.size());
    std::istringstream list{std::string(actions)};
    // Compares whole actions, so "push,pull" grants the pull and "pulled" does not.
    for (std::string action; std::getline(list, action, ',');) {
      if (action == "pull") return true;
    }
    return false;
  });
}

}  // namespace kelvo::fakes::registry_front
