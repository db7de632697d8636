#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm::disk {

// Makes the `size` bytes at `offset` in the image an ext4 file system whose
// root holds the empty file "early-boot-config.ran", through a loop device
// that is detached again on every way out. Blocks: run it on the blocking pool.
std::expected<void, VmError> format_private_partition(const std::filesystem::path& image_path, std::uint64_t offset,
                                                      std::uint64_t size);

// The same for the image the caller holds open as `image_fd`: a loop device
// over any other file, such as one put at `image_path` since, is refused.
std::expected<void, VmError> format_private_partition(const std::filesystem::path& image_path, int image_fd,
                                                      std::uint64_t offset, std::uint64_t size);

}  // namespace kelvo::shim::vm::disk
