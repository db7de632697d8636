#pragma once

#include <string_view>

#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::shim::state {

// Writes `content` to `name` in the sandbox's runtime state directory
// (created with mode 0700): into "<name>.tmp" (mode 0600), synced, then
// renamed over `name`, so that readers never see it half-written.
platform::Result<void> write_state_file(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                        std::string_view name, std::string_view content);

}  // namespace kelvo::shim::state
