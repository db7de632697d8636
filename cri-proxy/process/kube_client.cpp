#include "cri-proxy/process/kube_client.hpp"

#include <string.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "cri-proxy/process/kube_tls.hpp"
#include "cri-proxy/process/kube_transport.hpp"
#include "cri-proxy/process/secret_text.hpp"
#include "platform/fs/files.hpp"
#include "shared-types/base64.hpp"

namespace kelvo::cri_proxy::process {

namespace {

using platform::Error;
using platform::Result;

// A token, a key, a certificate or a bundle of CA certificates.
constexpr std::size_t kCredentialFileMaxBytes = 4 * 1024 * 1024;

template <class Map>
auto find_named(Map& records, const std::string& name, std::string_view kind) -> Result<typename Map::mapped_type*> {
  auto found = records.find(name);
  if (found == records.end()) return std::unexpected(Error(fmt::format("{} {} not found", kind, name)));
  return &found->second;
}

// An absolute URL; the error gives the fault only, as a URL may carry credentials.
Result<boost::urls::url> parse_url(std::string_view text, std::string_view what) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(Error(fmt::format("invalid {}: {}", what, parsed.error().message())));
  return boost::urls::url(*parsed);
}

Result<std::string> read_named_file(const std::string& file, std::string_view key) {
  return platform::with_context(platform::fs::read_file(file, kCredentialFileMaxBytes),
                                fmt::format("read {} {}", key, file));
}

// Inline base64 data or the file beside it.
Result<std::optional<std::string>> data_or_file(const std::optional<std::string>& data,
                                                const std::optional<std::string>& file, std::string_view key) {
  if (data) {
    auto decoded = shared_types::decode_base64_strict(*data);
    if (!decoded) return std::unexpected(std::move(decoded.error()).with_context(fmt::format("{}-data", key)));
    return std::move(*decoded);
  }
  if (file) return read_named_file(*file, key);
  return std::nullopt;
}

Result<std::optional<crypto::bindings::SecretBytes>> secret_data_or_file(
    std::optional<crypto::bindings::SecretBytes>& data, const std::optional<std::string>& file, std::string_view key) {
  if (data) {
    const auto bytes = data->bytes();
    auto decoded =
        shared_types::decode_base64_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    zeroize_vec(*data);
    // Not the decoder's message: it quotes the offending byte.
    if (!decoded) return std::unexpected(Error(fmt::format("{}-data: invalid base64", key)));
    return take_secret(std::move(*decoded));
  }
  if (!file) return std::nullopt;
  auto text = read_named_file(*file, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return take_secret(std::move(*text));
}

Result<std::optional<crypto::bindings::SecretBytes>> bearer_token(Kubeconfig::User& user) {
  if (user.token) return std::move(user.token);
  if (!user.token_file) return std::nullopt;
  auto text = read_named_file(*user.token_file, "tokenFile");
  if (!text) return std::unexpected(std::move(text.error()));
  const auto end = text->find_last_not_of(" \t\r\n");
  const auto begin = text->find_first_not_of(" \t\r\n");
  std::string trimmed = begin == std::string::npos ? std::string() : text->substr(begin, end - begin + 1);
  ::explicit_bzero(text->data(), text->size());
  return take_secret(std::move(trimmed));
}

Result<std::optional<KubeClientConfig::Identity>> client_identity(Kubeconfig::User& user, const std::string& name) {
  auto certificate = data_or_file(user.client_certificate_data, user.client_certificate, "client-certificate");
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  auto key = secret_data_or_file(user.client_key_data, user.client_key, "client-key");
  if (!key) return std::unexpected(std::move(key.error()));
  if (certificate->has_value() != key->has_value()) {
    return std::unexpected(
        Error(fmt::format("user {} has a client {} without a client {}", name, *certificate ? "certificate" : "key",
                          *certificate ? "key" : "certificate")));
  }
  if (!*certificate) return std::nullopt;
  return KubeClientConfig::Identity{std::move(**certificate), std::move(**key)};
}

std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<KubeClientConfig> build_kube_config(Kubeconfig kubeconfig, const EnvironmentVariables& variables) {
  const auto context_name = non_empty(kubeconfig.current_context);
  if (!context_name) return std::unexpected(Error("current-context is not set"));
  auto context = find_named(kubeconfig.contexts, *context_name, "context");
  if (!context) return std::unexpected(std::move(context.error()));
  if (!(*context)->cluster) return std::unexpected(Error(fmt::format("context {} names no cluster", *context_name)));
  auto cluster = find_named(kubeconfig.clusters, *(*context)->cluster, "cluster");
  if (!cluster) return std::unexpected(std::move(cluster.error()));

  KubeClientConfig config;
  if (!(*cluster)->server) return std::unexpected(Error(fmt::format("cluster {} has no server", *(*context)->cluster)));
  auto server = parse_url(*(*cluster)->server, "server URL");
  if (!server) return std::unexpected(std::move(server.error()));
  config.server = std::move(*server);
  auto authority =
      data_or_file((*cluster)->certificate_authority_data, (*cluster)->certificate_authority, "certificate-authority");
  if (!authority) return std::unexpected(std::move(authority.error()));
  config.root_certificates = std::move(*authority);

  auto proxy = non_empty((*cluster)->proxy_url);
  if (!proxy) proxy = non_empty(variables("HTTPS_PROXY"));
  if (!proxy) proxy = non_empty(variables("https_proxy"));
  if (proxy) {
    auto url = parse_url(*proxy, "proxy URL");
    if (!url) return std::unexpected(std::move(url.error()));
    config.proxy = std::move(*url);
  }

  if (!(*context)->user) return config;
  auto user = find_named(kubeconfig.users, *(*context)->user, "user");
  if (!user) return std::unexpected(std::move(user.error()));
  auto token = bearer_token(**user);
  if (!token) return std::unexpected(std::move(token.error()));
  config.token = std::move(*token);
  auto identity = client_identity(**user, *(*context)->user);
  if (!identity) return std::unexpected(std::move(identity.error()));
  config.identity = std::move(*identity);
  return config;
}

namespace {

bool web_scheme(const boost::urls::url& url) { return url.scheme() == "https" || url.scheme() == "http"; }

}  // namespace

Result<KubeClient> create_kube_client(KubeClientConfig config, platform::async::Clock& clock) {
  if (!web_scheme(config.server)) {
    return std::unexpected(Error(fmt::format("unsupported server URL scheme {}", config.server.scheme())));
  }
  if (config.proxy && !web_scheme(*config.proxy)) {
    return std::unexpected(Error(fmt::format("unsupported proxy URL scheme {}", config.proxy->scheme())));
  }
  auto connectors = kube_connectors(config.root_certificates, config.identity, clock);
  if (!connectors) return std::unexpected(std::move(connectors.error()));
  auto transport = http_kube_transport(config, clock, std::move(*connectors));
  return KubeClient(std::move(config), std::move(transport));
}

Result<KubeClient> build_kube_client(const std::filesystem::path& path, const EnvironmentVariables& variables,
                                     platform::async::Clock& clock) {
  auto kubeconfig = read_kubeconfig(path);
  if (!kubeconfig)
    return std::unexpected(std::move(kubeconfig.error()).with_context("read kubeconfig " + path.string()));
  auto config = build_kube_config(std::move(*kubeconfig), variables);
  if (!config) return std::unexpected(std::move(config.error()).with_context("build kube config"));
  return platform::with_context(create_kube_client(std::move(*config), clock), "build kube client");
}

}  // namespace kelvo::cri_proxy::process
