#pragma once

#include <string_view>

namespace kelvo::shim::host_image {

// Snapshot exports and EROFS builds.
inline constexpr std::string_view kHostImageLogTarget = "kelvo_sandbox_shim::host_image";
// The node-wide EROFS cache: copies and eviction.
inline constexpr std::string_view kErofsCacheLogTarget = "kelvo_sandbox_shim::erofs_cache";

}  // namespace kelvo::shim::host_image
