#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/clock.hpp"
#include "platform/http/tls.hpp"
#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-async/sleep.hpp"
#include "sdk/qiz-forgix-async/time_source.hpp"
#include "sdk/qiz-forgix-http-client/root_certificates.hpp"
#include "sdk/qiz-forgix-runtime-api/http_connector.hpp"
#include "sdk/qiz-forgix-types/box_error.hpp"
#include "sdk/qiz-forgix-types/env.hpp"

namespace kelvo::platform::async {
class BlockingPool;
}  // namespace kelvo::platform::async

namespace qiz::forgix::http_client {

// Where the SDK's connections find their proxy.
struct ProxyConfig {
  // The proxy variables of `env`.
  struct FromEnvironment {
    types::Env env = types::Env::real();
  };
  struct Credentials {
    std::string user;
    std::string password;
  };
  // One proxy for http, https or every destination.
  struct Proxy {
    enum class Scope { Http, Https, All };
    Scope scope;
    std::string uri;
    std::optional<Credentials> credentials;
    std::optional<std::string> no_proxy;  // in the NO_PROXY format
  };
  struct Disabled {};

  std::variant<FromEnvironment, Proxy, Disabled> source;
};

// The crypto library's default provider for the TLS client: nine suites and
// four key-exchange groups, in its order.
kelvo::platform::http::CryptoProvider default_crypto_provider();

// The TLS configuration every SDK connection uses: TLS 1.2 and 1.3, the
// provider's suites among the seven the SDK offers (in the SDK's order), its
// groups unchanged, ALPN "h2" then "http/1.1".
kelvo::platform::http::TlsClientConfig sdk_tls_config(const kelvo::platform::http::CryptoProvider& provider);

struct ConnectorBuilder {
  runtime_api::HttpConnectorSettings settings;
  std::optional<ProxyConfig> proxy;
  std::optional<types::Duration> pool_idle_timeout;  // 90 s when absent
  std::optional<std::size_t> max_idle_per_host;      // unlimited when absent
  async::SharedTimeSource time_source = async::SharedTimeSource::make<async::SystemTimeSource>();
  std::optional<async::SharedAsyncSleep> sleep;  // RuntimeSleep when absent
  // The pool's clock: idle expiry and the connect timeout.
  kelvo::platform::async::Clock* clock = &kelvo::platform::async::real_clock();
  // Whom the TLS client trusts.
  TrustSettings trust;
  // Where the host's roots are read and parsed, at the first TLS handshake;
  // in place then when absent.
  kelvo::platform::async::BlockingPool* blocking_pool = nullptr;
  // Another TLS client in place of the program's over `trust` (tests).
  std::shared_ptr<kelvo::platform::http::TlsConnector> tls;
};

// The connector the builder describes, as the SDK's HTTP client hands it
// out; fails only for trust settings that cannot be met (root_certificates.hpp).
// What the build writes (a proxy setting it drops) goes into `span`, the
// call's that builds it.
std::expected<runtime_api::SharedHttpConnector, types::BoxError> build_connector(
    const ConnectorBuilder& builder, const kelvo::platform::log::Span& span);

}  // namespace qiz::forgix::http_client
