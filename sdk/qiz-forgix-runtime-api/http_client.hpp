#pragma once

#include <optional>
#include <string>

#include "platform/log/span.hpp"
#include "sdk/qiz-forgix-runtime-api/config_validator.hpp"
#include "sdk/qiz-forgix-runtime-api/connector_metadata.hpp"
#include "sdk/qiz-forgix-runtime-api/http_connector.hpp"
#include "sdk/qiz-forgix-types/shared_handle.hpp"

namespace qiz::forgix::runtime_api {

class RuntimeComponents;

// Hands out the connector that sends one attempt's request.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual std::string debug() const = 0;
  // Checks run when a client is built and before each operation; both pass by default.
  virtual ValidationResult validate_base_client_config(const RuntimeComponentsBuilder&, const types::ConfigBag&) const {
    return {};
  }
  virtual ValidationResult validate_final_config(const RuntimeComponents&, const types::ConfigBag&) const { return {}; }
  // Asked for each attempt; what it writes goes into `span`, the call's.
  virtual SharedHttpConnector http_connector(const HttpConnectorSettings& settings, const RuntimeComponents& components,
                                             const kelvo::platform::log::Span& span) const = 0;
  // The HTTP library behind the connectors; none by default.
  virtual std::optional<ConnectorMetadata> connector_metadata() const { return std::nullopt; }
};

// Renders as a record with the field `selector`.
class SharedHttpClient : public types::SharedHandle<HttpClient, "SharedHttpClient"> {
 public:
  using SharedHandle::SharedHandle;
  SharedHttpClient(SharedHandle handle) : SharedHandle(std::move(handle)) {}

  friend std::string debug_text(const SharedHttpClient& client) {
    return "SharedHttpClient { selector: " + client->debug() + " }";
  }
};

}  // namespace qiz::forgix::runtime_api
