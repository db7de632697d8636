#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/agent.pb.h"
#include "shared-types/host_paths.hpp"

// The pod's kubelet emptyDir volumes, read from
// "/var/lib/kubelet/pods/<uid>/volumes/kubernetes.io~empty-dir/". A pod uid
// that is not one path component, or a directory that cannot be read, gives
// nothing.
namespace kelvo::shim::sandbox {

// The group of the first volume directory (in directory order, links not
// followed) that has the set-group-ID bit: kubelet's mark of the pod's fsGroup.
std::optional<std::uint32_t> find_emptydir_fsgroup(const shared_types::HostPaths& paths, std::string_view pod_uid);

// Every volume whose host path is valid UTF-8, in directory order; a tmpfs
// volume is memory-backed and sized by its file system.
std::vector<qiz::sandboxruntime::EmptyDirVolume> list_emptydir_volumes(const shared_types::HostPaths& paths,
                                                                       std::string_view pod_uid);

}  // namespace kelvo::shim::sandbox
