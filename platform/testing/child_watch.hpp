#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace kelvo::platform::testing {

// Waits up to `limit` for `fd` (a child's pidfd, say) to become readable.
bool wait_readable(int fd, std::chrono::steady_clock::duration limit);

// The last whole lines within `max_bytes` of the log at `path`, so that an
// error can show why a peer failed after the directory holding its log is gone.
std::string log_tail(const std::filesystem::path& path, std::size_t max_bytes = 4096);

}  // namespace kelvo::platform::testing
