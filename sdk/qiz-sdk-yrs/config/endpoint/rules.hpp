#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "sdk/qiz-forgix-types/endpoint.hpp"
#include "sdk/qiz-forgix-types/resolve_endpoint_error.hpp"
#include "sdk/qiz-sdk-yrs/config/endpoint/params.hpp"
#include "sdk/qiz-sdk-yrs/endpoint_lib/partition.hpp"

namespace qiz::sdk::yrs::config::endpoint {

// The partition of a region, or nothing when none can be found.
using PartitionLookup = std::function<std::optional<endpoint_lib::Partition>(std::string_view region)>;

// Walks the service's endpoint rules for `params`. `lookup` runs at most
// once, and only on the paths that need the region's partition.
std::expected<forgix::types::Endpoint, forgix::types::ResolveEndpointError> evaluate_rules(
    const Params& params, const PartitionLookup& lookup);

}  // namespace qiz::sdk::yrs::config::endpoint
