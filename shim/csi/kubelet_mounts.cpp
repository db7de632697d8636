/*
 * Classifies a container's bind mounts purely by the text of their source paths. The recognisers
 * build on each other: a bind option comes first, then the kubelet pods prefix, then the shape of
 * a volume, a sub-path or a per-container file. Sources are copied into strings of their own, so
 * the results do not depend on the mount list staying alive.
 */
#include "shim/csi/kubelet_mounts.hpp"

#include <algorithm>

#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::shim::csi {

namespace {

constexpr std::string_view kVolumesMarker = "/volumes/";
constexpr std::string_view kSubpathsMarker = "/volume-subpaths/";

// The text after the last marker must hold exactly one slash: "kubernetes.io~secret/token" passes,
// while "kubernetes.io~csi/pv/mount" has two and is refused.
bool is_volume_source(std::string_view source, std::string_view source_suffix, std::string_view volume_name) {
  if (!source.ends_with(source_suffix)) return false;
  const std::size_t marker = source.rfind(kVolumesMarker);
  if (marker == std::string_view::npos) return false;
  const std::string_view plugin_and_volume = source.substr(marker + kVolumesMarker.size());
  return std::count(plugin_and_volume.begin(), plugin_and_volume.end(), '/') == 1 &&
         plugin_and_volume.ends_with(volume_name);
}

// The volume named by a sub-path source: the first component after the first marker.
std::string_view subpath_volume_name(std::string_view source) {
  // The source must contain the marker, which kubelet_subpath_mounts checks beforehand. From
  // ".../volume-subpaths/config/app/0" this returns "config".
  std::string_view after = source.substr(source.find(kSubpathsMarker) + kSubpathsMarker.size());
  after = after.substr(0, after.find(kSubpathsMarker));
  return after.substr(0, after.find('/'));
}

// Below the pods prefix, which the caller has already matched, the path needs four parts, as in
// "uid/containers/app/file".
bool is_termination_log_source(std::string_view source) {
  if (shared_types::has_parent_dir_component(source)) return false;
  std::vector<std::string_view> parts;
  // A trailing slash leaves an empty last part, which the final check refuses.
  for (std::string_view rest = source.substr(kKubeletPodsPrefix.size());;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 4 || parts[1] != "containers") return false;
  return std::none_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty() || part == "."; });
}

}  // namespace

bool has_option(const oci::Mount& mount, std::string_view option) {
  return mount.options && std::ranges::find(*mount.options, option) != mount.options->end();
}

std::optional<std::string> bind_mount_source(const oci::Mount& mount) {
  if (!mount.source || !(has_option(mount, "bind") || has_option(mount, "rbind"))) return std::nullopt;
  return shared_types::lossy_utf8(*mount.source);
}

std::optional<std::string> kubelet_bind_source(const oci::Mount& mount) {
  auto source = bind_mount_source(mount);
  if (!source || !source->starts_with(kKubeletPodsPrefix)) return std::nullopt;
  return source;
}

std::optional<std::string> kubelet_volume_bind_source(MountCursor& cursor, std::string_view source_suffix,
                                                      std::string_view volume_name) {
  // The cursor moves past mounts that do not match as well, so a failed search leaves it at the
  // end and later searches find nothing.
  while (const oci::Mount* mount = cursor.next()) {
    auto source = kubelet_bind_source(*mount);
    if (source && is_volume_source(*source, source_suffix, volume_name)) return source;
  }
  return std::nullopt;
}

std::vector<SubpathMount> kubelet_subpath_mounts(std::span<const oci::Mount> mounts) {
  std::vector<SubpathMount> found;
  for (const auto& mount : mounts) {
    auto source = kubelet_bind_source(mount);
    if (!source || source->find(kSubpathsMarker) == std::string::npos) continue;
    // With a ".." the component after the marker need not be the volume the path really leads to.
    if (shared_types::has_parent_dir_component(*source)) continue;
    const std::string_view volume_name = subpath_volume_name(*source);
    if (volume_name.empty()) continue;
    // Copied before the source is moved from, because volume_name is a view into that string.
    std::string name(volume_name);
    found.push_back({std::move(*source), shared_types::lossy_utf8(mount.destination), std::move(name)});
  }
  return found;
}

std::optional<std::string> termination_log_source(std::span<const oci::Mount> mounts) {
  for (const auto& mount : mounts) {
    auto source = kubelet_bind_source(mount);
    if (source && is_termination_log_source(*source)) return source;
  }
  return std::nullopt;
}

}  // namespace kelvo::shim::csi
