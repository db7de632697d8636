#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/connector.hpp"
#include "registry/registry_client.hpp"

// The registry client's tests reach loopback peers through plain TCP for
// https URLs too, so that the URLs, realms and checks stay those of a real
// registry; every request and connection is kept for the test to look at.
namespace kelvo::registry_client_tests {

struct Traffic {
  std::vector<std::string> requests;  // each request's bytes as they went out
  std::vector<platform::http::Origin> connections;
};

class LoopbackConnector final : public platform::http::Connector {
 public:
  explicit LoopbackConnector(std::shared_ptr<Traffic> traffic) : traffic_(std::move(traffic)) {}

  platform::Awaitable<platform::Result<std::unique_ptr<platform::http::Stream>>> connect(
      const platform::http::Origin& origin) override;

 private:
  std::shared_ptr<platform::http::Connector> tcp_ = platform::http::tcp_connector();
  std::shared_ptr<Traffic> traffic_;
};

// A client for `reference` whose https goes through a LoopbackConnector.
std::expected<registry::RegistryClient, registry::RegistryError> loopback_client(
    std::string_view reference, const runtime::v1::AuthConfig* auth, std::shared_ptr<Traffic> traffic,
    platform::async::Clock& clock = platform::async::real_clock());

struct Fetched {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> authorization;  // the value send_authorized returned
};

// send_authorized with the client's own credential, then the body read whole.
platform::Awaitable<std::expected<Fetched, registry::RegistryError>> fetch(registry::RegistryClient& client,
                                                                           std::string url, std::string_view accept);

}  // namespace kelvo::registry_client_tests
