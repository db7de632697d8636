// Copies of image files that share the source's extents where the file system allows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

// "512 B", "9 KiB", "1.5 MiB": powers of 1024, up to two decimals.
std::string size_text(std::uint64_t bytes);

// Makes `target` a copy of the regular file `source` with its permission
// bits: a FICLONE reflink, or a full copy (logged at warn) where the clone is
// refused, typically across file systems. An existing target is replaced.
platform::Result<void> reflink_or_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                       const platform::async::Clock& clock);

}  // namespace kelvo::shim::host_image
