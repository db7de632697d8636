#pragma once

#include <cstddef>
#include <string_view>

#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::shim::state {

// The served shim's socket address, by which the CRI proxy and `delete` find it.
inline constexpr std::string_view kAddressFile = "address";
// One socket address: at most 108 bytes and its "unix://" prefix.
inline constexpr std::size_t kAddressFileMaxBytes = 4096;

// Writes `content` to `name` in the sandbox's runtime state directory
// (created with mode 0700): into "<name>.tmp" (mode 0600), synced, then
// renamed over `name`, so that readers never see it half-written.
platform::Result<void> write_state_file(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                        std::string_view name, std::string_view content);

}  // namespace kelvo::shim::state
