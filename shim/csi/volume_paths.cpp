#include "shim/csi/volume_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "mount_table/escapes.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"
#include "shared-types/validators.hpp"
#include "shim/csi/kubelet_mounts.hpp"

namespace kelvo::shim::csi {

namespace {

constexpr std::string_view kPathCsiMarker = "/volumes/kubernetes.io~csi/";
constexpr std::string_view kEmptyDirMarker = "/volumes/kubernetes.io~empty-dir/";
constexpr std::string_view kPathSubpathsMarker = "/volume-subpaths/";
constexpr std::string_view kImageVolumesMarker = "/io.containerd.grpc.v1.cri/containers/";
constexpr std::string_view kPathVolumesMarker = "/volumes/";

// The kubelet bind mounts' sources without "..".
std::optional<std::string> plain_kubelet_source(const oci::Mount& mount) {
  auto source = kubelet_bind_source(mount);
  if (!source || shared_types::has_parent_dir_component(*source)) return std::nullopt;
  return source;
}

bool is_replicated_volume_source(std::string_view source, std::span<const mount_table::MountEntry> mountinfo) {
  if (source.find(kPathCsiMarker) != std::string_view::npos && !is_tmpfs_csi_source(source, mountinfo)) return false;
  return source.find(kEmptyDirMarker) == std::string_view::npos &&
         source.find(kPathSubpathsMarker) == std::string_view::npos;
}

// ".../io.containerd.grpc.v1.cri/containers/<one component>/volumes/<one component>".
bool is_image_volume_source(std::string_view source) {
  if (shared_types::has_parent_dir_component(source)) return false;
  const std::size_t marker = source.find(kImageVolumesMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view rest = source.substr(marker + kImageVolumesMarker.size());
  const std::size_t volumes = rest.find(kPathVolumesMarker);
  if (volumes == std::string_view::npos || volumes == 0) return false;
  const std::string_view container = rest.substr(0, volumes);
  const std::string_view volume = rest.substr(volumes + kPathVolumesMarker.size());
  return container.find('/') == std::string_view::npos && !volume.empty() && volume.find('/') == std::string_view::npos;
}

}  // namespace

platform::Result<std::optional<shared_types::SandboxId>> pod_uid_from_spec(const oci::Spec& spec) {
  if (!spec.annotations) return std::nullopt;
  const auto found = spec.annotations->find(std::string(kSandboxUidAnnotation));
  if (found == spec.annotations->end()) return std::nullopt;
  auto uid = shared_types::SandboxId::parse(found->second);
  if (!uid) {
    return std::unexpected(platform::Error(fmt::format("invalid {} annotation: {}", kSandboxUidAnnotation, found->second),
                                           std::move(uid.error())));
  }
  return std::optional(std::move(*uid));
}

std::vector<MountPair> map_kubelet_volume_path(const oci::Spec& spec,
                                               std::span<const mount_table::MountEntry> mountinfo) {
  std::vector<MountPair> pairs;
  for (const auto& mount : oci::mounts_of(spec)) {
    auto source = plain_kubelet_source(mount);
    if (!source || !is_replicated_volume_source(*source, mountinfo)) continue;
    pairs.push_back({std::move(*source), shared_types::lossy_utf8(mount.destination)});
  }
  return pairs;
}

std::vector<MountPair> kubelet_traversal_mounts(const oci::Spec& spec) {
  std::vector<MountPair> pairs;
  for (const auto& mount : oci::mounts_of(spec)) {
    auto source = kubelet_bind_source(mount);
    if (!source || !shared_types::has_parent_dir_component(*source)) continue;
    pairs.push_back({std::move(*source), shared_types::lossy_utf8(mount.destination)});
  }
  return pairs;
}

bool is_csi_source_of_type(std::string_view source, std::span<const mount_table::MountEntry> mountinfo,
                           std::string_view fs_type) {
  if (!source.starts_with(kKubeletPodsPrefix) || source.find(kPathCsiMarker) == std::string_view::npos) return false;
  return std::ranges::any_of(mountinfo, [&](const mount_table::MountEntry& entry) {
    return entry.fs_type == fs_type && mount_table::is_mounted_at(entry, source);
  });
}

bool is_tmpfs_csi_source(std::string_view source, std::span<const mount_table::MountEntry> mountinfo) {
  return is_csi_source_of_type(source, mountinfo, "tmpfs");
}

std::vector<MountPair> exec_resource_mounts(const oci::Spec& spec, std::string_view exec_resources_root) {
  const std::string below = std::string(exec_resources_root) + "/";
  std::vector<MountPair> pairs;
  for (const auto& mount : oci::mounts_of(spec)) {
    auto source = bind_mount_source(mount);
    if (!source || !source->starts_with(below) || shared_types::has_parent_dir_component(*source)) continue;
    pairs.push_back({std::move(*source), shared_types::lossy_utf8(mount.destination)});
  }
  return pairs;
}

std::vector<std::string> take_cri_image_volume_mounts(oci::Spec& spec) {
  std::vector<std::string> taken;
  if (!spec.mounts) return taken;
  std::erase_if(*spec.mounts, [&](const oci::Mount& mount) {
    const auto source = bind_mount_source(mount);
    if (!source || !is_image_volume_source(*source)) return false;
    taken.push_back(shared_types::lossy_utf8(mount.destination));
    return true;
  });
  return taken;
}

platform::Result<std::string> guest_volume_path(std::string_view container_id, std::string_view destination) {
  if (auto valid = shared_types::validate_id_chars("container_id", container_id); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = shared_types::validate_printable_ascii("container_mount", destination); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  while (destination.ends_with('/')) destination.remove_suffix(1);
  return fmt::format("{}/{}{}", kGuestCsiVolumesDir, container_id, destination);
}

void rewrite_volume_mounts(oci::Spec& spec, std::span<const std::string> raw_block_sources,
                           const VolumeMountRewrites& rewrites) {
  if (!spec.mounts) return;
  std::vector<oci::Mount> kept;
  for (auto& mount : *spec.mounts) {
    std::string source = mount.source ? shared_types::lossy_utf8(*mount.source) : std::string();
    if (std::ranges::find(raw_block_sources, source) != raw_block_sources.end()) continue;
    if (!rewrites.empty()) {
      const auto rewrite = rewrites.find({std::move(source), shared_types::lossy_utf8(mount.destination)});
      if (rewrite != rewrites.end()) mount.source = rewrite->second;
    }
    kept.push_back(std::move(mount));
  }
  *spec.mounts = std::move(kept);
}

}  // namespace kelvo::shim::csi
