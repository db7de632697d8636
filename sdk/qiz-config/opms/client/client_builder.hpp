#pragma once

#include <cstdint>
#include <optional>

#include "sdk/qiz-config/opms/client/client.hpp"
#include "sdk/qiz-config/opms/client/endpoint_mode.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_classifier.hpp"
#include "sdk/qiz-forgix-runtime-api/retry_strategy.hpp"
#include "sdk/qiz-forgix-runtime-api/uri.hpp"
#include "sdk/qiz-forgix-types/duration.hpp"

namespace qiz::config::opms::client {

// Builds a metadata client; every setting is optional and build never fails
// (a bad endpoint shows when a request resolves it). Defaults: the endpoint
// from the configuration's environment and profile, 4 attempts, a token
// lifetime of 21600 s, timeouts of 1 s (connect), 1 s (read), 30 s
// (operation) and 10 s (attempt).
class ClientBuilder {
 public:
  explicit ClientBuilder(provider_config::ProviderConfig config) : config_(std::move(config)) {}

  ClientBuilder& endpoint(qiz::forgix::runtime_api::Uri uri);
  ClientBuilder& mode_override(EndpointMode mode);
  ClientBuilder& max_attempts(std::uint32_t attempts);
  ClientBuilder& token_ttl(qiz::forgix::types::Duration ttl);
  ClientBuilder& connect_timeout(qiz::forgix::types::Duration timeout);
  ClientBuilder& read_timeout(qiz::forgix::types::Duration timeout);
  ClientBuilder& operation_timeout(qiz::forgix::types::Duration timeout);
  ClientBuilder& operation_attempt_timeout(qiz::forgix::types::Duration timeout);
  ClientBuilder& retry_classifier(qiz::forgix::runtime_api::SharedRetryClassifier classifier);
  // Replaces the retry strategy the default plugins give every operation.
  ClientBuilder& retry_strategy(qiz::forgix::runtime_api::SharedRetryStrategy strategy);

  Client build() const;

 private:
  provider_config::ProviderConfig config_;
  std::optional<qiz::forgix::runtime_api::Uri> endpoint_;
  std::optional<EndpointMode> mode_override_;
  std::optional<std::uint32_t> max_attempts_;
  std::optional<qiz::forgix::types::Duration> token_ttl_;
  std::optional<qiz::forgix::types::Duration> connect_timeout_;
  std::optional<qiz::forgix::types::Duration> read_timeout_;
  std::optional<qiz::forgix::types::Duration> operation_timeout_;
  std::optional<qiz::forgix::types::Duration> operation_attempt_timeout_;
  std::optional<qiz::forgix::runtime_api::SharedRetryClassifier> retry_classifier_;
  std::optional<qiz::forgix::runtime_api::SharedRetryStrategy> retry_strategy_;
};

}  // namespace qiz::config::opms::client
