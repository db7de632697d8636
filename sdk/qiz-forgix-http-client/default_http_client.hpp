#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/http_client.hpp"

namespace qiz::forgix::http_client {

// The behaviour version from which connections follow the proxy variables.
inline constexpr unsigned kProxyFromEnvironmentSince = 3;

// The SDK's HTTP client: one connector per distinct pair of connect and read
// timeouts, built on first use from `base` and shared by every attempt with
// those timeouts (one pool each). `behavior_version` (0 to 4) chooses the
// proxy settings: the environment's from kProxyFromEnvironmentSince, none
// before.
class DefaultHttpClient final : public runtime_api::HttpClient {
 public:
  DefaultHttpClient(unsigned behavior_version, ConnectorBuilder base = ConnectorBuilder());

  // HttpClient
  std::string debug() const override;
  // Builds one connector from `base` alone (no timeouts, no components) and
  // drops it, so that trust settings that cannot be met fail when the client
  // is configured rather than on its first request; the host's roots are
  // read only at the first TLS handshake, on `base`'s blocking pool. Fails
  // only with the build's error; the check before each operation is the
  // default one.
  runtime_api::ValidationResult validate_base_client_config(const runtime_api::RuntimeComponentsBuilder& components,
                                                            const types::ConfigBag& cfg) const override;
  runtime_api::SharedHttpConnector http_connector(const runtime_api::HttpConnectorSettings& settings,
                                                  const runtime_api::RuntimeComponents& components,
                                                  const kelvo::platform::log::Span& span) const override;

  // The HTTP library behind the connectors, by name and major version.
  std::optional<runtime_api::ConnectorMetadata> connector_metadata() const override {
    return runtime_api::ConnectorMetadata{"kelvo-http", "1.x"};
  }

 private:
  struct Cache {
    std::shared_mutex lock;
    std::map<std::pair<std::optional<types::Duration>, std::optional<types::Duration>>,
             runtime_api::SharedHttpConnector>
        connectors;
  };

  ConnectorBuilder base_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

}  // namespace qiz::forgix::http_client
