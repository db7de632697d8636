#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/error/error.hpp"
#include "sdk/qiz-forgix-runtime-api/endpoint_resolver.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/endpoint_cache.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/rules.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition_loader.hpp"

namespace qiz::sdk::yrs::config::endpoint {

// The file-system service's endpoint resolver: the rules over the shared
// partition table, with the client's last answer cached.
class DefaultResolver {
 public:
  // Over the loader's table, which the first client of the process loads;
  // fails with the load's text when it could not be loaded.
  static kelvo::platform::Result<DefaultResolver> create(
      endpoint_lib::PartitionLoader& loader = endpoint_lib::PartitionLoader::process());

  explicit DefaultResolver(PartitionLookup lookup) : lookup_(std::move(lookup)) {}

  // Never waits; errors carry the rules' messages and are not cached.
  std::expected<forgix::types::Endpoint, forgix::types::ResolveEndpointError> resolve_endpoint(
      const Params& params) const;

  std::string debug() const { return "DefaultResolver { partition_resolver: PartitionResolver, endpoint_cache: EndpointCache }"; }

 private:
  PartitionLookup lookup_;
  std::unique_ptr<EndpointCache> cache_ = std::make_unique<EndpointCache>();
};

// Registers DefaultResolver with the orchestrator: recovers its Params from
// the type-erased endpoint parameters.
class DowncastParams final : public forgix::runtime_api::EndpointResolver {
 public:
  explicit DowncastParams(DefaultResolver resolver) : resolver_(std::move(resolver)) {}

  std::string debug() const override { return "DowncastParams(" + resolver_.debug() + ")"; }
  forgix::runtime_api::NowOrLater<forgix::runtime_api::EndpointResult> resolve_endpoint(
      const forgix::runtime_api::EndpointResolverParams& params, const kelvo::platform::log::Span&) const override;

 private:
  DefaultResolver resolver_;
};

}  // namespace qiz::sdk::yrs::config::endpoint
