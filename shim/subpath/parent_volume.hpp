#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/rooted_dir.hpp"
#include "shared-types/sandbox_id.hpp"

namespace kelvo::shim::subpath {

// The host directory of the volume `volume_name` that a sub-path source of
// this pod belongs to: the first of its emptyDir, secret, configMap,
// projected, downward-API and CSI directories present below the pod root
// (any type of entry counts). Nothing for another pod's source (after a
// warning) or when no such directory exists.
std::optional<std::string> find_parent_volume_path(std::string_view source, std::string_view volume_name,
                                                   const shared_types::SandboxId& pod_uid,
                                                   platform::fs::RootedDir& pod_root);

}  // namespace kelvo::shim::subpath
