/*
 * Wraps the platform's HTTPS connector so that a TLS handshake over an already open stream is
 * traced first. connect_service builds the inner connector from the TCP connector, the TLS
 * connector and the configuration, then returns the wrapper as a plain http::Connector. Both
 * connect paths end in that inner connector, and its results and failures pass through unchanged.
 */
#include "sdk/qiz-forgix-http-client/connect_service.hpp"

#include "platform/log/logger.hpp"

namespace qiz::forgix::http_client {

namespace {

namespace http = kelvo::platform::http;
using kelvo::platform::Awaitable;
using kelvo::platform::Result;

constexpr std::string_view kConnectLogTarget = "qiz_forgix_http_client::client::tls::tls_provider::connect";

class ConnectService final : public http::Connector {
 public:
  explicit ConnectService(std::shared_ptr<http::Connector> https) : https_(std::move(https)) {}

  // Connector
  Awaitable<Result<std::unique_ptr<http::Stream>>> connect(const http::Origin& origin) override {
    return https_->connect(origin);
  }
  // The pool asks for this only over a proxy's tunnel.
  Awaitable<Result<std::unique_ptr<http::Stream>>> connect_over(std::unique_ptr<http::Stream> stream,
                                                                const http::Origin& origin,
                                                                const kelvo::platform::log::Span& span) override {
    // Written into the caller's span before the handshake starts, so the line is there even when
    // the handshake then fails. The stream's ownership moves on to the inner connector.
    kelvo::platform::log::log_in(span, kelvo::platform::log::Level::Trace, kConnectLogTarget, {},
                                 "tunneling HTTPS over proxy");
    return https_->connect_over(std::move(stream), origin, span);
  }

 private:
  std::shared_ptr<http::Connector> https_;
};

}  // namespace

std::shared_ptr<http::Connector> connect_service(std::shared_ptr<http::Connector> tcp,
                                                 std::shared_ptr<http::TlsConnector> tls,
                                                 http::TlsClientConfig config) {
  return std::make_shared<ConnectService>(http::https_connector(std::move(tcp), std::move(tls), std::move(config)));
}

}  // namespace qiz::forgix::http_client
