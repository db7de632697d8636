#include "registry/token_fetch.hpp"

#include <string.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/json/strict.hpp"
#include "platform/log/logger.hpp"
#include "registry/capped_body.hpp"
#include "registry/client_settings.hpp"
#include "registry/token_host.hpp"
#include "shared-types/percent_encoding.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::registry {

namespace http = platform::http;

namespace {

// application/x-www-form-urlencoded: a space becomes "+", and what is left
// outside the kept bytes is percent-encoded.
void append_form_encoded(std::string& out, std::string_view text) {
  constexpr shared_types::PercentEncodeSet kFormSet =
      shared_types::PercentEncodeSet(shared_types::kAsciiAlphanumerics).keeping("-._*");
  for (;;) {
    const std::size_t space = text.find(' ');
    shared_types::append_percent_encoded(out, text.substr(0, space), kFormSet);
    if (space == std::string_view::npos) return;
    out += '+';
    text.remove_prefix(space + 1);
  }
}

// `name`=`value` in application/x-www-form-urlencoded form, after an "&"
// when `out` already holds a pair.
void append_form_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  append_form_encoded(out, name);
  out += '=';
  append_form_encoded(out, value);
}

// The challenge's service and scope, each when it is not empty.
std::string service_and_scope(const BearerChallenge& challenge) {
  std::string form;
  if (!challenge.service.empty()) append_form_pair(form, "service", challenge.service);
  if (!challenge.scope.empty()) append_form_pair(form, "scope", challenge.scope);
  return form;
}

// "host" or "host:port" when the URL names a port other than its scheme's.
std::string realm_host(const boost::urls::url_view& realm) {
  std::string host(realm.encoded_host());
  const std::uint16_t default_port = realm.scheme_id() == boost::urls::scheme::https  ? 443
                                     : realm.scheme_id() == boost::urls::scheme::http ? 80
                                                                                      : 0;
  if (realm.has_port() && !realm.port().empty() && realm.port_number() != default_port) {
    host += ':';
    host += realm.port();
  }
  return host;
}

// GET at the realm with service and scope appended to its query, and the
// Basic value when there is one.
http::Request token_get(const boost::urls::url_view& realm, const BearerChallenge& challenge,
                        const Authorization* basic) {
  boost::urls::url url(realm);
  std::string query(realm.encoded_query());
  const std::string pairs = service_and_scope(challenge);
  if (!pairs.empty()) {
    if (realm.has_query() && !query.empty()) query += '&';
    url.set_encoded_query(query + pairs);
  }
  http::Request request("GET", std::string(url.buffer()));
  if (basic) request.headers.push_back({"Authorization", basic->header_value()});
  return request;
}

// POST of an OAuth2 refresh-token grant to the realm.
http::Request token_post(const boost::urls::url_view& realm, const BearerChallenge& challenge,
                         const Authorization& refresh) {
  std::string form;
  append_form_pair(form, "grant_type", "refresh_token");
  std::string token = refresh.header_value();
  append_form_pair(form, "refresh_token", token);
  ::explicit_bzero(token.data(), token.size());
  if (const std::string rest = service_and_scope(challenge); !rest.empty()) form += "&" + rest;
  append_form_pair(form, "client_id", kTokenClientId);
  http::Request request("POST", std::string(realm.buffer()));
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = std::move(form);
  return request;
}

// The JSON parser's text without the input it quotes, which may be part of a token.
std::string parse_error_text(const platform::Error& error) {
  std::string text = error.to_string();
  if (const auto quote = text.find("; last read:"); quote != std::string::npos) text.resize(quote);
  return text;
}

std::expected<Authorization, RegistryError> token_of(std::string_view body) {
  auto document = platform::json::parse_strict(body);
  if (!document) return std::unexpected(RegistryError::Parse{"token response: " + parse_error_text(document.error())});
  std::optional<Authorization> token;
  if (document->is_object()) {
    for (const auto* key : {"token", "access_token"}) {
      const auto member = document->find(key);
      if (member == document->end() || !member->is_string()) continue;
      token = Authorization::bearer(member->get_ref<const std::string&>());
      break;
    }
    for (auto& member : *document) {
      if (member.is_string()) {
        auto& text = member.get_ref<std::string&>();
        ::explicit_bzero(text.data(), text.size());
      }
    }
  }
  if (!token) return std::unexpected(RegistryError::Auth{"no token in auth response"});
  return std::move(*token);
}

}  // namespace

platform::Awaitable<std::expected<Authorization, RegistryError>> fetch_token(http::Client& client,
                                                                             std::string_view registry_host,
                                                                             const BearerChallenge& challenge,
                                                                             const Authorization* held) {
  const auto realm = boost::urls::parse_absolute_uri(challenge.realm);
  if (!realm) co_return std::unexpected(RegistryError::Parse{"invalid realm URL: " + realm.error().message()});
  if (realm->encoded_host().empty()) {
    co_return std::unexpected(
        RegistryError::Auth{fmt::format("bearer realm URL {} has no host; refusing token exchange", challenge.realm)});
  }
  const std::string host = realm_host(*realm);
  if (!token_host_allowed(registry_host, host)) {
    co_return std::unexpected(RegistryError::Auth{
        fmt::format("bearer realm host {} does not match registry host {} and is not in the token-host exception list; "
                    "refusing token exchange to prevent SSRF",
                    host, registry_host)});
  }
  const bool refresh = held && held->kind == Authorization::Kind::RefreshToken;
  http::Request request = refresh ? token_post(*realm, challenge, *held) : token_get(*realm, challenge, held);
  const std::string url = request.url;
  platform::log::info(kClientLogTarget, "registry: fetching bearer token from {}", url);

  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(RegistryError::Http{std::move(response.error())});
  auto body = co_await read_body_capped(*response, kTokenBodyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const unsigned status = response->status();
  auto token = status >= 200 && status <= 299
                   ? token_of(*body)
                   : std::unexpected(RegistryError::Auth{fmt::format(
                         "token endpoint returned {} for {}: {}", status_line(static_cast<std::uint16_t>(status)), url,
                         shared_types::escaped(
                             shared_types::lossy_utf8(std::string_view(*body).substr(0, kTokenErrorBodyCut))))});
  ::explicit_bzero(body->data(), body->size());
  co_return token;
}

}  // namespace kelvo::registry
