#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/http/testing/recording_tls_connector.hpp"
#include "sdk/qiz-forgix-runtime-api/http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_plugin.hpp"

namespace qiz::sdk::yrs::testing {

// The SDK's connector with every connection opened to 127.0.0.1:`port`
// whatever the URL names, https through the recording pass-through TLS
// seam: the service's https URL reaches a scripted plain-TCP stand-in, and
// everything above TLS is the production code.
class LoopbackHttpClient final : public forgix::runtime_api::HttpClient {
 public:
  explicit LoopbackHttpClient(std::uint16_t port)
      : port_(port), tls_(std::make_shared<kelvo::platform::http::testing::RecordingTlsConnector>("http/1.1")) {}

  // The TLS handshakes so far: the server names asked for.
  const kelvo::platform::http::testing::RecordingTlsConnector& tls() const { return *tls_; }

  std::string debug() const override { return "LoopbackHttpClient"; }
  forgix::runtime_api::SharedHttpConnector http_connector(const forgix::runtime_api::HttpConnectorSettings& settings,
                                                          const forgix::runtime_api::RuntimeComponents& components,
                                                          const kelvo::platform::log::Span&) const override;

 private:
  std::uint16_t port_;
  std::shared_ptr<kelvo::platform::http::testing::RecordingTlsConnector> tls_;
  mutable std::mutex mutex_;
  mutable std::optional<forgix::runtime_api::SharedHttpConnector> connector_;
};

// A client plugin putting `client` in place of the default HTTP client,
// with retries 1 ms apart.
forgix::runtime_api::SharedRuntimePlugin loopback_plugin(std::shared_ptr<const LoopbackHttpClient> client);

}  // namespace qiz::sdk::yrs::testing
