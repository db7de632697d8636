#pragma once

#include <sys/types.h>

#include <filesystem>

#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::shim::host {

// The cgroup v2 directory of process `pid`: "/sys/fs/cgroup" joined with the
// path of the first line of /proc/<pid>/cgroup when that line is the unified
// hierarchy's ("0::"), the root itself when it is another hierarchy's. A path
// with a ".." component is refused; a read failure is the operating system's.
platform::Result<std::filesystem::path> resolve_own_cgroup_path(pid_t pid, const shared_types::HostPaths& paths = {});

}  // namespace kelvo::shim::host
