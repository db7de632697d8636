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
// (created with mode 0700) through platform::fs::replace_file: into a fresh
// file ".<name>.<16 hex digits>.tmp" beside it, with a random name, made with
// O_EXCL and O_NOFOLLOW so that nothing standing at a name is written
// through, of exactly mode 0600; synced, renamed over `name`, then the
// directory synced. Readers see the old file or the whole new one, also
// after a crash; a failed write leaves no temporary file behind.
platform::Result<void> write_state_file(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                        std::string_view name, std::string_view content);

}  // namespace kelvo::shim::state
