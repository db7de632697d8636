/*
 * Finds the host directory of a volume in the pod's own kubelet tree. The source's owner is
 * checked first, then the plugin directories are probed in a fixed order and the first hit wins.
 * The probe is relative to `pod_root`, but the returned path is built from the pods prefix and
 * `pod_uid`, so both arguments have to belong to the same pod.
 */
#include "shim/subpath/parent_volume.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shared-types/validators.hpp"
#include "shim/csi/kubelet_mounts.hpp"
#include "shim/subpath/log_target.hpp"

namespace kelvo::shim::subpath {

namespace {

// In the order a volume name is looked up.
constexpr std::array<std::string_view, 6> kPluginDirs = {
    "kubernetes.io~empty-dir", "kubernetes.io~secret",       "kubernetes.io~configmap",
    "kubernetes.io~projected", "kubernetes.io~downward-api", "kubernetes.io~csi",
};

bool is_own_source(std::string_view source, const shared_types::SandboxId& pod_uid) {
  if (!source.starts_with(csi::kKubeletPodsPrefix)) return false;
  std::string_view owner = source.substr(csi::kKubeletPodsPrefix.size());
  // Without a further slash, find gives npos and the whole rest is the owner.
  owner = owner.substr(0, owner.find('/'));
  return !owner.empty() && shared_types::validate_id_chars("sandbox_uid", owner) && owner == pod_uid.full();
}

}  // namespace

std::optional<std::string> find_parent_volume_path(std::string_view source, std::string_view volume_name,
                                                   const shared_types::SandboxId& pod_uid,
                                                   platform::fs::RootedDir& pod_root) {
  if (!is_own_source(source, pod_uid)) {
    platform::log::warn(kSubpathLogTarget,
                        "find_parent_volume_path: ignoring subpath source {} (not this sandbox's own kubelet dir)",
                        source);
    return std::nullopt;
  }
  for (const std::string_view plugin_dir : kPluginDirs) {
    auto relative = shared_types::RelativePath::parse("volume", fmt::format("volumes/{}/{}", plugin_dir, volume_name));
    // A name that does not parse as a relative path and a failed metadata call both count as
    // absent. The entry itself is examined, so a dangling symlink is a hit.
    if (!relative || !platform::fs::symlink_metadata(pod_root, *relative)) continue;
    return fmt::format("{}{}/volumes/{}/{}", csi::kKubeletPodsPrefix, pod_uid, plugin_dir, volume_name);
  }
  return std::nullopt;
}

}  // namespace kelvo::shim::subpath
