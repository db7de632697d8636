#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "platform/http/connector.hpp"
#include "platform/http/detail/annotated_stream.hpp"
#include "platform/http/tls.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/verifier/host_roots.hpp"

namespace kelvo::platform::http {

namespace {

bool dns_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::ranges::all_of(label, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}

bool valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    if (!dns_label(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

class HttpsConnector final : public Connector {
 public:
  HttpsConnector(std::shared_ptr<Connector> tcp, std::shared_ptr<TlsConnector> tls, TlsClientConfig config)
      : tcp_(std::move(tcp)), tls_(std::move(tls)), config_(std::move(config)) {}

  // Connector
  Awaitable<Result<std::unique_ptr<Stream>>> connect(const Origin& origin) override {
    if (auto refused = refusal(origin)) co_return std::unexpected(std::move(*refused));
    auto stream = co_await tcp_->connect(origin);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // Named: g++ 12 destroys a temporary in a co_await expression twice.
    const log::Span none;
    co_return co_await connect_over(std::move(*stream), origin, none);
  }

  Awaitable<Result<std::unique_ptr<Stream>>> connect_over(std::unique_ptr<Stream> stream, const Origin& origin,
                                                          const log::Span&) override {
    if (auto refused = refusal(origin)) co_return std::unexpected(std::move(*refused));
    auto session = co_await tls_->handshake(std::move(stream), origin.host, config_);
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (!session->alpn) co_return std::move(session->stream);
    co_return std::make_unique<detail::AnnotatedStream>(
        std::move(session->stream), [alpn = *session->alpn](ConnectionInfo& info) { info.alpn = alpn; });
  }

 private:
  // Why no connection to `origin` is attempted, checked before any byte goes out.
  std::optional<Error> refusal(const Origin& origin) const {
    if (origin.host.empty()) return Error("missing host in URI for TLS handshake");
    if (!valid_server_name(origin.host)) {
      return Error(fmt::format("invalid server name for TLS handshake: {}", origin.host));
    }
    return std::nullopt;
  }

  std::shared_ptr<Connector> tcp_;
  std::shared_ptr<TlsConnector> tls_;
  TlsClientConfig config_;
};

}  // namespace

std::shared_ptr<Connector> https_connector(std::shared_ptr<Connector> tcp, std::shared_ptr<TlsConnector> tls,
                                           TlsClientConfig config) {
  return std::make_shared<HttpsConnector>(std::move(tcp), std::move(tls), std::move(config));
}

std::shared_ptr<TlsConnector> default_tls_client() {
  static const auto client = tls_client(tls::default_provider(), tls::host_verifier());
  return client;
}

TlsClientConfig http1_tls_config() { return {{}, {TlsVersion::Tls12, TlsVersion::Tls13}, {"http/1.1"}}; }

std::shared_ptr<Connector> tls_connector() {
  return https_connector(tcp_connector(), default_tls_client(), http1_tls_config());
}

}  // namespace kelvo::platform::http
