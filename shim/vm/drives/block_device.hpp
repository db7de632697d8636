#pragma once

#include <filesystem>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::vm {

// Opens the block device at `path` with O_EXCL, which takes the kernel's
// exclusive claim on it: the open fails while the device is mounted or
// claimed, and keeps others from doing so. Anything that is not a block
// device is refused, since O_EXCL claims nothing there.
platform::Result<platform::fs::UniqueFd> open_block_device_exclusive(const std::filesystem::path& path);

}  // namespace kelvo::shim::vm
