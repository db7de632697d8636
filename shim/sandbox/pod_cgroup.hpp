#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared-types/host_paths.hpp"

// Values of the pod's cgroup v2 directory under "/sys/fs/cgroup".
namespace kelvo::shim::sandbox {

// The pod cgroup's directory below the cgroup root for kubelet's
// `cgroup_parent`: a path as given (leading "/" removed), or a single systemd
// slice name expanded as systemd nests slices
// ("kubepods-burstable-pod1.slice" is
// "kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1.slice").
// None for the root and for a path with a ".." component.
std::optional<std::string> pod_cgroup_dir(std::string_view cgroup_parent);

// The signed decimal in the pod cgroup's file `file`, surrounding white space
// removed; none when the file cannot be read, holds "max" or anything else.
std::optional<std::int64_t> read_cgroup_value(const shared_types::HostPaths& paths, std::string_view cgroup_parent,
                                              std::string_view file);

// A signed decimal with white space around it, as cgroup files and kubelet's
// unified resources hold them; none for anything else.
std::optional<std::int64_t> parse_trimmed_i64(std::string_view text);

}  // namespace kelvo::shim::sandbox
