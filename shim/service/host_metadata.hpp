#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"

// The host's instance metadata, as the guest's metadata surrogate is seeded with it.
namespace kelvo::shim::service {

// The host values a guest's instance-metadata cache is filled with, in the order they are read.
inline constexpr std::array<std::string_view, 5> kHostOpmsPaths = {
    "/latest/meta-data/placement/region",
    "/latest/meta-data/placement/availability-zone",
    "/latest/meta-data/placement/availability-zone-id",
    "/latest/meta-data/services/domain",
    "/latest/meta-data/services/partition",
};

class HostMetadataSource {
 public:
  virtual ~HostMetadataSource() = default;

  // The values of kHostOpmsPaths that could be read, by path; reports no error of its own.
  virtual platform::Awaitable<std::map<std::string, std::string>> host_opms_region() = 0;
};

// What this build has: no instance-metadata client. It warns and reads nothing.
std::shared_ptr<HostMetadataSource> unavailable_host_metadata();

}  // namespace kelvo::shim::service
