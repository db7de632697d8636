#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::shim::host {

// The value of the first "<key> <value>" line of a flat-keyed cgroup file
// such as memory.events. A missing line or a value that is not a decimal
// count (one leading '+' allowed) reads as 0; only a failed read is an error.
platform::Result<std::uint64_t> read_value_file(const std::filesystem::path& file, std::string_view key);

}  // namespace kelvo::shim::host
