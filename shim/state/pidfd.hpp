#pragma once

#include <cstdint>
#include <optional>

#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kelvo::shim::state {

// A pidfd on the process `pid`, or nullopt when no such process exists. Pid 0
// and pids beyond the range of pid_t are refused ("invalid pid 0"); other
// failures are the operating system's error alone.
platform::Result<std::optional<platform::fs::UniqueFd>> open_pidfd(std::uint32_t pid);

// The inode number of `pidfd`. On pidfs it names the process for good: a
// later process that reuses the pid gets another one.
platform::Result<std::uint64_t> pidfd_inode_id(int pidfd);

}  // namespace kelvo::shim::state
