#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error/error.hpp"

namespace kelvo::config {

// One unsigned decimal number from a sysfs attribute, white space around it
// ignored. Errors carry "reading <path>" or "parsing <path> contents "<text>"".
platform::Result<std::uint64_t> read_sysfs_u64(const std::filesystem::path& path);

}  // namespace kelvo::config
