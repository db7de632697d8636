#include "shim/service/tests/shim_fixture.hpp"

namespace kelvo::shim::service::testing {

std::string event_bytes(const nlohmann::json& record) {
  const std::string hex = record["value_hex"];
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

platform::ttrpc::RequestContext request_context(std::chrono::nanoseconds timeout) {
  platform::ttrpc::RequestContext context;
  context.timeout = timeout;
  return context;
}

}  // namespace kelvo::shim::service::testing
