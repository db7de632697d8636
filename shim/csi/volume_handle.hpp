#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error/error.hpp"

// The volumeHandle of the network file-system CSI driver:
// "[yrs|tesselfiles:]fs-<hex>[:path[:fsap-<hex>]]".
namespace kelvo::shim::csi {

enum class YrsVolumeKind { Yrs, TesselFiles };

struct VolumeHandle {
  std::string file_system_id;
  std::optional<std::string> path;
  std::optional<std::string> access_point_id;
  YrsVolumeKind kind = YrsVolumeKind::Yrs;

  friend bool operator==(const VolumeHandle&, const VolumeHandle&) = default;
};

// "fs-" and 8 to 40 lower-case hex digits.
bool is_file_system_id(std::string_view value);
// "fsap-" and 8 to 40 lower-case hex digits.
bool is_access_point_id(std::string_view value);

platform::Result<VolumeHandle> parse_volume_handle(std::string_view handle);

}  // namespace kelvo::shim::csi

template <>
struct fmt::formatter<kelvo::shim::csi::YrsVolumeKind> : fmt::formatter<std::string_view> {
  auto format(kelvo::shim::csi::YrsVolumeKind kind, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        kind == kelvo::shim::csi::YrsVolumeKind::Yrs ? "Yrs" : "TesselFiles", ctx);
  }
};
