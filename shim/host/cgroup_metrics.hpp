#pragma once

#include <filesystem>

#include "cgroups/v2/metrics.pb.h"

namespace kelvo::shim::host {

// containerd's cgroup v2 metrics of the cgroup directory `dir`, from its
// cpu, memory, io and pids files. A file that cannot be read only leaves its
// part absent or zero; nothing here fails.
io::containerd::cgroups::v2::Metrics read_cgroup_metrics(const std::filesystem::path& dir);

}  // namespace kelvo::shim::host
