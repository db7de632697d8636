#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "shim/sandbox/instance_metadata.hpp"

// The host's placement and service facts from the instance metadata service.
namespace kelvo::shim::sandbox {

// The paths read, in this order.
inline constexpr std::array<std::string_view, 5> kHostOpmsPaths = {
    "/latest/meta-data/placement/region",
    "/latest/meta-data/placement/availability-zone",
    "/latest/meta-data/placement/availability-zone-id",
    "/latest/meta-data/services/domain",
    "/latest/meta-data/services/partition",
};

// The values of kHostOpmsPaths that could be read, by path, each GET after
// the one before it finished, on a client of its own from `metadata`. Each
// value is logged; a path that cannot be read is left out without a word.
// Empty when the service cannot be reached.
platform::Awaitable<std::map<std::string, std::string>> host_opms_metadata(const InstanceMetadataFactory& metadata);

}  // namespace kelvo::shim::sandbox
