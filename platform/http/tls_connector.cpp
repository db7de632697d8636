#include <string>

#include "platform/http/connector.hpp"

namespace kelvo::platform::http {

namespace {

class UnavailableTlsConnector final : public Connector {
 public:
  // Connector
  Awaitable<Result<std::unique_ptr<Stream>>> connect(const Origin&) override {
    co_return std::unexpected(Error(std::string(kTlsUnavailable)));
  }
};

}  // namespace

std::shared_ptr<Connector> tls_connector() { return std::make_shared<UnavailableTlsConnector>(); }

}  // namespace kelvo::platform::http
