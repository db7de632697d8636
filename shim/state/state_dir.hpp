#pragma once

#include <filesystem>
#include <string_view>

#include "shared-types/host_paths.hpp"

namespace kelvo::shim::state {

// The root of the per-sandbox runtime state directories.
inline constexpr std::string_view kStateRoot = "/run/kelvo-sandbox";

// The runtime state directory of the sandbox with the full id `sandbox_id`.
std::filesystem::path state_dir(const shared_types::HostPaths& paths, std::string_view sandbox_id);

}  // namespace kelvo::shim::state
