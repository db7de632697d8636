#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/csi/kubelet_mounts.hpp"
#include "shim/csi/volume_paths.hpp"
#include "shim/mount_sync/path_set.hpp"
#include "shim/mount_sync/sync_entry.hpp"
#include "shim/oci/spec.hpp"
#include "shim/subpath/subpath_values.hpp"

// Copying what a container's host bind mounts show into the guest, in
// Create's three phases: exec resources (all or nothing), kubelet volumes,
// kubelet sub-paths. A volume or sub-path mount that cannot be copied is
// stripped from the spec; the container starts without it.
namespace kelvo::shim::subpath {

// A host path that may be copied into the guest: no ".." and either under
// the kubelet pods directory or below the exec-resources root.
bool is_allowed_host_source(std::string_view path, std::string_view exec_resources_root = csi::kExecResourcesRoot);

// Copies every exec-resource mount's source below `exec_resources_root`;
// the first one that is not allowed, fails or copies nothing fails Create.
platform::Awaitable<platform::Result<void>> replicate_exec_resource_mounts(
    std::vector<csi::MountPair> mounts, std::string exec_resources_root,
    std::shared_ptr<mount_sync::EntrySink> sink, platform::async::BlockingPool& pool);

struct BindMountReplication {
  // Sources whose mounts are stripped.
  std::set<std::string> not_synced;
  // What the mount watcher keeps current: per source, the entries copied,
  // and the copied sources in order.
  mount_sync::PathMap<mount_sync::PathSet> synced;
  std::vector<std::string> replicated_sources;
};

// The kubelet volume bind mounts to copy (csi::map_kubelet_volume_path) and,
// to be stripped, every kubelet bind mount whose source has "..".
std::vector<csi::MountPair> bind_mounts_to_replicate(const oci::Spec& spec,
                                                     std::span<const mount_table::MountEntry> mountinfo);

platform::Awaitable<BindMountReplication> replicate_bind_mounts(std::vector<csi::MountPair> mounts,
                                                                std::shared_ptr<platform::fs::RootedDir> pod_root,
                                                                std::shared_ptr<mount_sync::EntrySink> sink,
                                                                platform::async::BlockingPool& pool);

struct SubpathReplication {
  // Sources whose mounts are stripped.
  std::set<std::string> not_synced;
  // Source of each copied sub-path to the host path it was copied as.
  std::map<std::string, std::string> replicated;
};

// Copies each sub-path's source to its place inside its parent volume.
// `mounts` is the spec's mount list, where a sub-path's parent volume is
// looked for first.
platform::Awaitable<SubpathReplication> replicate_subpath_mounts(
    std::vector<csi::SubpathMount> subpaths, SubpathValues values, std::span<const oci::Mount> mounts,
    shared_types::SandboxId pod_uid, std::shared_ptr<platform::fs::RootedDir> pod_root,
    std::shared_ptr<mount_sync::EntrySink> sink, platform::async::BlockingPool& pool);

// Removes the mounts whose sources were not copied (sub-paths first, then
// volumes) and points each copied sub-path mount at the copy's path, which
// is where the guest holds it.
void strip_unsynced_mounts(oci::Spec& spec, const SubpathReplication& subpaths, const BindMountReplication& binds);

}  // namespace kelvo::shim::subpath
