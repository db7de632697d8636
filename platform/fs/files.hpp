#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::platform::fs {

// The whole file. The error is the operating system's alone; callers add what they were doing.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates `path` and every missing ancestor with `mode`; directories that
// exist already are left as they are.
Result<void> create_directories(const std::filesystem::path& path, mode_t mode);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, std::string_view data);

// Creates or truncates the file and writes `data` in one loop that retries
// interrupted and short writes.
Result<void> write_file(const std::filesystem::path& path, std::string_view data, int mode = 0644);

}  // namespace kelvo::platform::fs
