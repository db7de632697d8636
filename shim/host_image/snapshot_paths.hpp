// The host directories that containerd's snapshot mounts name, checked before
// anything is mounted or read from them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

// Absolute, printable ASCII, no ".." component and no comma (a comma would
// split a mount option).
platform::Result<void> check_snapshot_path(std::string_view path);

// The elements of a "lowerdir=" value, top layer first, each checked.
platform::Result<std::vector<std::string>> split_lowerdir(std::string_view lowerdir);

}  // namespace kelvo::shim::host_image
