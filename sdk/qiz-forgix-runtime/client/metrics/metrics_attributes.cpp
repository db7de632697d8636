#include "sdk/qiz-forgix-runtime/client/metrics/metrics_attributes.hpp"

#include "sdk/qiz-forgix-runtime-api/operation_metadata.hpp"

namespace qiz::forgix::runtime::client::metrics {

std::optional<telemetry::Attributes> operation_attributes(const types::ConfigBag& cfg) {
  const auto* metadata = cfg.load<runtime_api::Metadata>();
  if (!metadata) return std::nullopt;
  telemetry::Attributes attributes;
  attributes.set("rpc.service", metadata->service).set("rpc.method", metadata->operation);
  return attributes;
}

std::string_view error_type(const runtime_api::OrchestratorError& error) {
  using E = runtime_api::OrchestratorError;
  const auto& kind = error.kind();
  if (std::holds_alternative<E::Operation>(kind)) return "operation";
  if (std::holds_alternative<E::Timeout>(kind)) return "timeout";
  if (std::holds_alternative<E::Connector>(kind)) return "connector";
  if (std::holds_alternative<E::Response>(kind)) return "response";
  return "other";
}

}  // namespace qiz::forgix::runtime::client::metrics
