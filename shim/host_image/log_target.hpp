#pragma once

#include <string_view>

namespace kelvo::shim::host_image {

// Snapshot exports and EROFS builds.
inline constexpr std::string_view kHostImageLogTarget = "kelvo_sandbox_shim::host_image";
// The node-wide EROFS cache: copies and eviction.
inline constexpr std::string_view kErofsCacheLogTarget = "kelvo_sandbox_shim::erofs_cache";
// Image loads and attaches: steps of the Task service, logged under its target.
inline constexpr std::string_view kImageLoadLogTarget = "kelvo_sandbox_shim::service";

}  // namespace kelvo::shim::host_image
