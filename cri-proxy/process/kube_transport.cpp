#include "cri-proxy/process/kube_transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "platform/http/proxy_matcher.hpp"

namespace kelvo::cri_proxy::process {

namespace {

using platform::Awaitable;
using platform::Error;
using platform::Result;

bool loopback_host(const boost::urls::url& url) {
  if (url.host_type() == boost::urls::host_type::name) return url.host() == "localhost";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(url.host_address(), ec);
  return !ec && address.is_loopback();
}

// Why the bearer token may not go to `server`: plain http leaves the host
// unless it goes to a loopback address, which the proxy matcher never sends
// through a proxy.
std::optional<std::string> token_refusal(const boost::urls::url& server) {
  if (server.scheme() != "http") return std::nullopt;
  if (!loopback_host(server)) return "refusing to send the bearer token over plain http to a non-loopback server";
  return std::nullopt;
}

// The Authorization header's value.
std::string bearer(const crypto::bindings::SecretBytes& token) {
  const auto bytes = token.bytes();
  std::string value = "Bearer ";
  value.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return value;
}

Awaitable<Result<std::string>> read_capped(platform::http::Response& response) {
  if (const auto length = response.exact_length(); length && *length > kKubeBodyCap) {
    co_return std::unexpected(Error(fmt::format("response body exceeds {} bytes", kKubeBodyCap)));
  }
  std::string body;
  for (;;) {
    auto frame = co_await response.next_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()).with_context("read response body"));
    if (!*frame) co_return body;
    if ((*frame)->size() > kKubeBodyCap - body.size()) {
      co_return std::unexpected(Error(fmt::format("response body exceeds {} bytes", kKubeBodyCap)));
    }
    body += **frame;
  }
}

class HttpKubeTransport final : public KubeTransport {
 public:
  HttpKubeTransport(const KubeClientConfig& config, platform::async::Clock& clock,
                    platform::http::Connectors connectors)
      : base_(base_of(config.server)),
        token_refusal_(config.token ? token_refusal(config.server) : std::nullopt),
        client_(clock, settings(proxy_matcher(config.proxy)), std::move(connectors)) {
    if (config.token) token_ = crypto::bindings::SecretBytes(config.token->bytes());
  }

  // KubeTransport
  Awaitable<Result<KubeResponse>> get(std::string path) override {
    if (token_refusal_) co_return std::unexpected(Error(*token_refusal_));
    platform::http::Request request("GET", base_ + path);
    request.headers.push_back({"Accept", "application/json"});
    if (token_) request.headers.push_back({"Authorization", bearer(*token_)});
    auto sent = co_await client_.send(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto body = co_await read_capped(*sent);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return KubeResponse{sent->status(), std::move(*body)};
  }

 private:
  // The server URL without a trailing "/", so that an API path follows it.
  static std::string base_of(const boost::urls::url& server) {
    boost::urls::url base = server;
    base.remove_query();
    base.remove_fragment();
    std::string text(base.buffer());
    while (text.ends_with('/')) text.pop_back();
    return text;
  }

  // Every server through the configured proxy (but loopback and link-local
  // addresses, which the matcher never sends through one).
  static std::shared_ptr<const platform::http::ProxyMatcher> proxy_matcher(
      const std::optional<boost::urls::url>& proxy) {
    platform::http::ProxySlots slots;
    if (proxy) slots.all = std::string(proxy->buffer());
    return std::make_shared<const platform::http::ProxyMatcher>(platform::http::ProxyMatcher::from_slots(slots, {}));
  }

  static platform::http::ClientSettings settings(std::shared_ptr<const platform::http::ProxyMatcher> proxy) {
    platform::http::ClientSettings settings;
    settings.overall_timeout = kKubeRequestTimeout;
    settings.proxy = std::move(proxy);
    return settings;
  }

  std::string base_;
  std::optional<std::string> token_refusal_;
  std::optional<crypto::bindings::SecretBytes> token_;
  platform::http::Client client_;
};

}  // namespace

std::shared_ptr<KubeTransport> http_kube_transport(const KubeClientConfig& config, platform::async::Clock& clock,
                                                   platform::http::Connectors connectors) {
  return std::make_shared<HttpKubeTransport>(config, clock, std::move(connectors));
}

}  // namespace kelvo::cri_proxy::process
