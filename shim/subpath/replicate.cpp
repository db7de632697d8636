/*
 * Copies the sources of a container's bind mounts through a sink and then edits the spec to match
 * what was copied. The replicate functions check each source with is_allowed_host_source and sync
 * one mount at a time, in the order given. Exec resources stop at the first failure; volumes and
 * sub-paths record the source in `not_synced` and go on. strip_unsynced_mounts comes last, since
 * it works from the results of the volume and sub-path phases.
 */
#include "shim/subpath/replicate.hpp"

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"
#include "shared-types/validators.hpp"
#include "shim/mount_sync/sync_pass.hpp"
#include "shim/subpath/log_target.hpp"
#include "shim/subpath/parent_volume.hpp"

namespace kelvo::shim::subpath {

namespace {

using platform::Error;

// The parent volume directory of a sub-path: a bind mount of the volume in
// the spec, else the volume's directory below the pod root.
std::optional<std::string> parent_volume(const csi::SubpathMount& subpath, std::span<const oci::Mount> mounts,
                                         const shared_types::SandboxId& pod_uid, platform::fs::RootedDir& pod_root) {
  csi::MountCursor cursor(mounts);
  if (auto parent = csi::kubelet_volume_bind_source(cursor, "/" + subpath.volume_name, subpath.volume_name)) {
    return parent;
  }
  return find_parent_volume_path(subpath.source, subpath.volume_name, pod_uid, pod_root);
}

// Removes the mounts whose source is in `sources`, logging each with `line`.
void strip(oci::Spec& spec, const std::set<std::string>& sources, fmt::format_string<const std::string&> line) {
  if (sources.empty() || !spec.mounts) return;
  std::erase_if(*spec.mounts, [&](const oci::Mount& mount) {
    // A mount without a source, such as proc, is kept. Several mounts may share one listed source;
    // all of them go, with a log line for each.
    if (!mount.source || !sources.contains(shared_types::lossy_utf8(*mount.source))) return false;
    const std::string destination = shared_types::lossy_utf8(mount.destination);
    platform::log::info(kReplicateLogTarget, line, destination);
    return true;
  });
}

}  // namespace

bool is_allowed_host_source(std::string_view path, std::string_view exec_resources_root) {
  // The tests below compare text only, so a path that starts with the pods prefix and climbs out
  // with ".." would pass them.
  if (shared_types::has_parent_dir_component(path)) return false;
  // What follows the root must begin with a slash: for a root /a/exec, the path /a/exec/tool
  // passes, but /a/exec itself and /a/exec2/tool do not. The root is thus expected without a
  // trailing slash.
  return path.starts_with(csi::kKubeletPodsPrefix) ||
         (path.starts_with(exec_resources_root) && path.substr(exec_resources_root.size()).starts_with('/'));
}

// The list, the root and the sink are taken by value so that they live in the coroutine frame
// across suspensions. `pool` is a reference and has to outlive the awaitable.
platform::Awaitable<platform::Result<void>> replicate_exec_resource_mounts(
    std::vector<csi::MountPair> mounts, std::string exec_resources_root,
    std::shared_ptr<mount_sync::EntrySink> sink, platform::async::BlockingPool& pool) {
  // This comes before the root is validated, so an unusable root is no error when there is nothing
  // to copy.
  if (mounts.empty()) co_return platform::Result<void>();
  auto root_path = shared_types::validated_absolute_path("exec_resources_root", exec_resources_root);
  if (!root_path) co_return std::unexpected(std::move(root_path.error()).with_context("exec_resources_root"));
  auto root = std::make_shared<platform::fs::RootedDir>(root_path->string());
  for (const auto& [source, destination] : mounts) {
    if (!is_allowed_host_source(source, exec_resources_root)) {
      co_return std::unexpected(Error(fmt::format("exec resource mount source not allowed: {} -> {}", source, destination)));
    }
    auto outcome = co_await mount_sync::sync_pass(sink, source, root, pool);
    // A partly copied source counts as a failure in this phase. The unexpected is built from the
    // moved error before the assignment replaces the value that held it.
    if (outcome && outcome->partial_error) outcome = std::unexpected(std::move(*outcome->partial_error));
    if (!outcome) {
      co_return std::unexpected(Error(fmt::format("replicate exec resource mount {} -> {}: {}", source, destination,
                                                  outcome.error().to_string())));
    }
    // A pass can succeed without copying an entry, as it does for a fifo, and that fails here too.
    if (outcome->synced.empty()) {
      co_return std::unexpected(
          Error(fmt::format("exec resource mount source missing on host: {} -> {}", source, destination)));
    }
    platform::log::info(kReplicateLogTarget, "replicate_exec_resource_mounts: synced {} -> {} ({} entries)", source,
                        destination, outcome->synced.size());
  }
  co_return platform::Result<void>();
}

std::vector<csi::MountPair> bind_mounts_to_replicate(const oci::Spec& spec,
                                                     std::span<const mount_table::MountEntry> mountinfo) {
  auto mounts = csi::map_kubelet_volume_path(spec, mountinfo);
  // These mounts are added although they cannot be copied: is_allowed_host_source refuses their
  // "..", which puts the source into `not_synced` and so gets the mount stripped.
  std::ranges::move(csi::kubelet_traversal_mounts(spec), std::back_inserter(mounts));
  return mounts;
}

platform::Awaitable<BindMountReplication> replicate_bind_mounts(std::vector<csi::MountPair> mounts,
                                                                std::shared_ptr<platform::fs::RootedDir> pod_root,
                                                                std::shared_ptr<mount_sync::EntrySink> sink,
                                                                platform::async::BlockingPool& pool) {
  BindMountReplication replication;
  for (const auto& [source, destination] : mounts) {
    if (!is_allowed_host_source(source)) {
      platform::log::info(kReplicateLogTarget, "replicate_bind_mounts: skip disallowed path {} -> {}", source,
                          destination);
      replication.not_synced.insert(source);
      continue;
    }
    auto outcome = co_await mount_sync::sync_pass(sink, source, pod_root, pool);
    if (!outcome) {
      platform::log::info(kReplicateLogTarget, "replicate_bind_mounts: skip {} -> {}: {}", source, destination,
                          outcome.error().to_string());
      replication.not_synced.insert(source);
      continue;
    }
    // Nothing copied means the mount is stripped, with or without an error. Without one no reason
    // is logged here, and the later stripping line is the only trace.
    if (outcome->synced.empty()) {
      if (outcome->partial_error) {
        platform::log::info(kReplicateLogTarget, "replicate_bind_mounts: skip {} -> {}: {}", source, destination,
                            outcome->partial_error->to_string());
      }
      replication.not_synced.insert(source);
      continue;
    }
    // Some entries arrived, so the mount stays in the spec and the error is only logged.
    if (outcome->partial_error) {
      platform::log::info(kReplicateLogTarget, "replicate_bind_mounts: partial sync {} -> {}: {}", source, destination,
                          outcome->partial_error->to_string());
    }
    replication.synced[source] = std::move(outcome->synced);
    replication.replicated_sources.push_back(source);
  }
  co_return replication;
}

// `mounts` is a span held across suspensions: the list it refers to must stay alive and unchanged
// until the coroutine finishes.
platform::Awaitable<SubpathReplication> replicate_subpath_mounts(
    std::vector<csi::SubpathMount> subpaths, SubpathValues values, std::span<const oci::Mount> mounts,
    shared_types::SandboxId pod_uid, std::shared_ptr<platform::fs::RootedDir> pod_root,
    std::shared_ptr<mount_sync::EntrySink> sink, platform::async::BlockingPool& pool) {
  SubpathReplication replication;
  for (const auto& subpath : subpaths) {
    const std::string& source = subpath.source;
    if (!is_allowed_host_source(source)) {
      platform::log::info(kReplicateLogTarget, "replicate_subpath_mounts: skip disallowed path {}", source);
      replication.not_synced.insert(source);
      continue;
    }
    const auto value = values.find(source);
    if (value == values.end()) {
      platform::log::info(kReplicateLogTarget, "replicate_subpath_mounts: no subpath value for {}", source);
      replication.not_synced.insert(source);
      continue;
    }
    // A name that fails the check is neither matched against the spec nor put into a path. It is
    // then reported just like a volume that was not found.
    const auto parent = shared_types::validate_no_whitespace("volume_name", subpath.volume_name)
                            ? parent_volume(subpath, mounts, pod_uid, *pod_root)
                            : std::nullopt;
    if (!parent) {
      platform::log::info(kReplicateLogTarget, "replicate_subpath_mounts: no parent volume for {}", source);
      replication.not_synced.insert(source);
      continue;
    }
    // With the parent .../kubernetes.io~configmap/cfg and the value app.conf, the target is
    // .../kubernetes.io~configmap/cfg/app.conf.
    std::string target = shared_types::join_path(*parent, value->second);
    // The source was checked above, but the parent may come from a mount in the spec whose own
    // source contains "..", so the joined path needs its own check.
    if (!is_allowed_host_source(target)) {
      platform::log::info(kReplicateLogTarget, "replicate_subpath_mounts: target path not allowed: {}", target);
      replication.not_synced.insert(source);
      continue;
    }
    platform::log::info(kReplicateLogTarget, "replicate_subpath_mounts: {} -> {} (subpath={})", source, target,
                        value->second);
    const auto synced = co_await mount_sync::sync_subpath(sink, pod_root, pool, source, target);
    if (!synced) {
      platform::log::warn(kReplicateLogTarget, "replicate_subpath_mounts: sync failed for {}: {}", source,
                          synced.error().to_string());
      replication.not_synced.insert(source);
      continue;
    }
    // `target` is moved from here, so the logging and the sync that use it have to come first.
    replication.replicated[source] = std::move(target);
  }
  co_return replication;
}

void strip_unsynced_mounts(oci::Spec& spec, const SubpathReplication& subpaths, const BindMountReplication& binds) {
  // The sets hold the sources as the spec first gave them, so both removals run before the loop
  // below rewrites any source.
  strip(spec, subpaths.not_synced, "replicate_subpath_mounts: stripping mount {} (source not synced)");
  strip(spec, binds.not_synced, "Create: stripping mount {} (source not synced)");
  if (!spec.mounts) return;
  for (auto& mount : *spec.mounts) {
    if (!mount.source) continue;
    const auto copy = subpaths.replicated.find(shared_types::lossy_utf8(*mount.source));
    if (copy != subpaths.replicated.end()) mount.source = copy->second;
  }
}

}  // namespace kelvo::shim::subpath
