/*
 * Answers endpoint requests by trying the cache first and the rules second. DowncastParams
 * receives type-erased parameters, recovers Params and passes them to DefaultResolver, whose
 * partition lookup reads the table taken from the loader at creation.
 */
#include "sdk/qiz-sdk-yrs/config/endpoint/default_resolver.hpp"

namespace qiz::sdk::yrs::config::endpoint {

kelvo::platform::Result<DefaultResolver> DefaultResolver::create(endpoint_lib::PartitionLoader& loader) {
  auto table = loader.get();
  if (!table) return std::unexpected(std::move(table.error()));
  // The lambda owns its handle on the table, so lookups do not need the loader again.
  return DefaultResolver([table = std::move(*table)](std::string_view region) {
    // The rules report a region without a partition themselves.
    endpoint_lib::DiagnosticCollector diagnostics;
    return table->resolve(region, diagnostics);
  });
}

std::expected<forgix::types::Endpoint, forgix::types::ResolveEndpointError> DefaultResolver::resolve_endpoint(
    const Params& params) const {
  // Only successes are stored, so parameters that fail are evaluated anew on each call.
  if (auto cached = cache_->find(params)) return std::move(*cached);
  auto resolved = evaluate_rules(params, lookup_);
  if (resolved) cache_->store(params, *resolved);
  return resolved;
}

namespace {

forgix::runtime_api::EndpointResult erased(
    std::expected<forgix::types::Endpoint, forgix::types::ResolveEndpointError> resolved) {
  // Boxes the concrete error, since the orchestrator's result type carries an erased one.
  if (resolved) return std::move(*resolved);
  return std::unexpected(forgix::types::box_error(std::move(resolved.error())));
}

}  // namespace

forgix::runtime_api::NowOrLater<forgix::runtime_api::EndpointResult> DowncastParams::resolve_endpoint(
    const forgix::runtime_api::EndpointResolverParams& params, const kelvo::platform::log::Span&) const {
  // Null when the erased value is not a Params; that becomes an ordinary resolve error, not a
  // crash.
  const Params* own = params.get<Params>();
  auto resolved = own ? resolver_.resolve_endpoint(*own)
                      : std::unexpected(forgix::types::ResolveEndpointError("params of expected type was not present"));
  return forgix::runtime_api::NowOrLater<forgix::runtime_api::EndpointResult>::ready(erased(std::move(resolved)));
}

}  // namespace qiz::sdk::yrs::config::endpoint
