#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/client.hpp"
#include "platform/http/proxy_matcher.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-runtime-api/http_connector.hpp"

namespace qiz::forgix::http_client {

// The built connector: the pooled HTTP client and what a call adds to it
// (proxy authorization for plain http, connection capture, the read
// timeout, the connection-acquire time).
class Adapter final : public runtime_api::HttpConnector {
 public:
  struct Parts {
    std::shared_ptr<kelvo::platform::http::Client> client;
    // Adds Proxy-Authorization to plain http requests it intercepts; none
    // when the builder had no proxy configuration.
    std::shared_ptr<const kelvo::platform::http::ProxyMatcher> proxy_matcher;
    std::optional<types::Duration> connect_timeout;  // the client's own; named in its errors
    std::optional<types::Duration> read_timeout;
    async::SharedAsyncSleep sleep;
    async::SharedTimeSource time_source;
  };

  explicit Adapter(Parts parts) : parts_(std::move(parts)) {}

  // HttpConnector
  std::string debug() const override;
  kelvo::platform::Awaitable<std::expected<runtime_api::HttpResponse, runtime_api::ConnectorError>> call(
      runtime_api::HttpRequest request) const override;

 private:
  Parts parts_;
};

}  // namespace qiz::forgix::http_client
