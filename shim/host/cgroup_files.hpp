#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

// Reading cgroup v2 interface files.
namespace kelvo::shim::host {

// A cgroup interface file, or /proc/<pid>/cgroup: a few lines at most.
inline constexpr std::size_t kCgroupFileMaxBytes = 64 * 1024;

// The whole content of `dir`/`name`; a file that is not valid UTF-8 is an error.
platform::Result<std::string> read_file_in_dir(const std::filesystem::path& dir, std::string_view name);

// A limit file's value: 0 for no limit ("max"), for an unread (nullopt) or
// empty file and for anything that is not a counter.
std::uint64_t parse_limit_value(std::optional<std::string_view> content);

}  // namespace kelvo::shim::host
