#include "registry/registry_client.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "registry/challenge.hpp"
#include "registry/client_settings.hpp"
#include "registry/reference_forms.hpp"
#include "registry/token_fetch.hpp"
#include "shared-types/quoted.hpp"

namespace kelvo::registry {

namespace http = platform::http;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

platform::Result<void> https_only(const boost::urls::url_view& url) {
  if (url.scheme_id() != boost::urls::scheme::https) {
    return std::unexpected(platform::Error(
        fmt::format("refusing {}: the registry client speaks https only", shared_types::quoted(url.buffer()))));
  }
  return {};
}

http::ClientSettings registry_http_settings() {
  http::ClientSettings settings;
  settings.read_timeout = kReadTimeout;
  settings.max_redirects = kMaxRedirects;
  settings.default_headers = {{"Accept", std::string(kDefaultAccept)}};
  settings.target_check = https_only;
  return settings;
}

}  // namespace

RegistryClient::RegistryClient(ImageReference reference, std::string host, std::optional<Authorization> authorization,
                               std::unique_ptr<http::Client> http)
    : reference_(std::move(reference)),
      host_(std::move(host)),
      repository_(reference_.repository),
      authorization_(std::move(authorization)),
      http_(std::move(http)) {}

std::expected<RegistryClient, RegistryError> RegistryClient::create(std::string_view reference,
                                                                    const runtime::v1::AuthConfig* credentials,
                                                                    platform::async::Clock& clock,
                                                                    http::Connectors connectors) {
  auto parsed = parse_reference(*standard_reference_parser(), reference);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  std::string host = parsed->registry == kDefaultRegistry ? std::string(kDefaultRegistryApiHost) : parsed->registry;
  auto authorization = credentials ? authorization_from(*credentials) : std::nullopt;
  return RegistryClient(std::move(*parsed), std::move(host), std::move(authorization),
                        std::make_unique<http::Client>(clock, registry_http_settings(), std::move(connectors)));
}

std::string RegistryClient::manifest_url(std::string_view tag_or_digest) const {
  return fmt::format("https://{}/v2/{}/manifests/{}", host_, repository_, tag_or_digest);
}

std::string RegistryClient::blob_url(std::string_view digest) const {
  return fmt::format("https://{}/v2/{}/blobs/{}", host_, repository_, digest);
}

platform::Awaitable<platform::Result<http::Response>> RegistryClient::get(const std::string& url,
                                                                          std::string_view accept,
                                                                          const Authorization* authorization) {
  http::Request request("GET", url);
  request.headers.push_back({"Accept", std::string(accept)});
  if (authorization) request.headers.push_back({"Authorization", authorization->header_value()});
  co_return co_await http_->send(std::move(request));
}

platform::Awaitable<std::expected<AuthorizedResponse, RegistryError>> RegistryClient::send_authorized(
    std::string url, std::string_view accept, const Authorization* authorization) {
  using Result = std::expected<AuthorizedResponse, RegistryError>;
  const bool bearer_first = authorization && authorization->kind == Authorization::Kind::Bearer;
  const Authorization* held = bearer_first ? nullptr : authorization;

  // One repeat with `repeat`; any status outside 2xx ends it.
  const auto send_again = [&](Authorization repeat) -> platform::Awaitable<Result> {
    auto response = co_await get(url, accept, &repeat);
    if (!response) co_return std::unexpected(RegistryError::Http{std::move(response.error())});
    if (!is_success(response->status())) co_return std::unexpected(co_await status_error(*response, url));
    co_return AuthorizedResponse{std::move(*response), std::move(repeat)};
  };

  auto first = co_await get(url, accept, bearer_first ? authorization : nullptr);
  if (!first) co_return std::unexpected(RegistryError::Http{std::move(first.error())});
  if (is_success(first->status())) co_return AuthorizedResponse{std::move(*first), std::nullopt};
  if (first->status() != 401) co_return std::unexpected(co_await status_error(*first, url));

  const auto header = first->header("WWW-Authenticate");
  const auto challenge = header ? bearer_challenge(*header) : std::nullopt;
  (void)co_await read_body_capped(*first, kErrorBodyCap);

  if (!challenge) {
    if (held && held->kind == Authorization::Kind::Basic) co_return co_await send_again(held->clone());
    co_return std::unexpected(
        RegistryError::Auth{fmt::format("registry returned 401 for {} (no bearer challenge, no credentials)", url)});
  }
  platform::log::info(kClientLogTarget, "registry: got 401, exchanging token via {}", challenge->realm);
  auto token = co_await fetch_token(*http_, host_, *challenge, held);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return co_await send_again(std::move(*token));
}

}  // namespace kelvo::registry
