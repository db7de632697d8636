#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/error/error.hpp"

namespace kelvo::config {

// A sysfs attribute or /proc/cmdline holds at most one page; 64 KiB is the
// largest page size an arm64 kernel uses.
inline constexpr std::size_t kKernelTextMaxBytes = 64 * 1024;

// One unsigned decimal number from a sysfs attribute, white space around it
// ignored. Errors carry "reading <path>" or "parsing <path> contents "<text>"".
platform::Result<std::uint64_t> read_sysfs_u64(const std::filesystem::path& path);

}  // namespace kelvo::config
