/*
 * Works out which path inside its volume each sub-path mount shows. The mountinfo entry mounted at
 * the source is found, its root field is decoded, and the part belonging to the volume is cut off
 * the front. Sources without a usable value are left out of the map, and replicate_subpath_mounts
 * treats such a gap as a reason to skip the mount.
 */
#include "shim/subpath/subpath_values.hpp"

#include <algorithm>

#include "mount_table/escapes.hpp"
#include "shared-types/relative_path.hpp"

namespace kelvo::shim::subpath {

namespace {

std::optional<std::string> safe(std::string_view candidate) {
  if (!shared_types::is_safe_relative_path(candidate)) return std::nullopt;
  return std::string(candidate);
}

std::optional<std::string> value_from_root(std::string_view root, std::string_view volume_name) {
  const std::string marker = "/" + std::string(volume_name) + "/";
  // The first match decides: for volume cfg, /a/cfg/x/cfg/y gives x/cfg/y. If that rest is not
  // safe the result is nothing, and the form below is not tried.
  if (const std::size_t found = root.find(marker); found != std::string_view::npos) {
    return safe(root.substr(found + marker.size()));
  }
  if (!root.starts_with('/')) return std::nullopt;
  const std::string_view rest = root.substr(1);
  const std::size_t slash = rest.find('/');
  // For /..2024_01/app.conf the slash is at 9 in `rest`, and app.conf is returned. A root with no
  // second slash names no path inside the volume.
  if (slash == std::string_view::npos || slash < 2 || !rest.starts_with("..")) return std::nullopt;
  return safe(rest.substr(slash + 1));
}

}  // namespace

std::optional<std::string> subpath_value(std::span<const mount_table::MountEntry> mountinfo, std::string_view source,
                                         std::string_view volume_name) {
  const auto entry = std::ranges::find_if(
      mountinfo, [&](const mount_table::MountEntry& e) { return mount_table::is_mounted_at(e, source); });
  if (entry == mountinfo.end()) return std::nullopt;
  // Decoding comes before matching because mountinfo writes a space as \040, which would keep a
  // volume name from being found.
  return value_from_root(mount_table::decode_mountinfo_escapes(entry->root), volume_name);
}

SubpathValues subpath_values(std::span<const csi::SubpathMount> mounts,
                             std::span<const mount_table::MountEntry> mountinfo) {
  SubpathValues values;
  for (const auto& mount : mounts) {
    if (auto value = subpath_value(mountinfo, mount.source, mount.volume_name)) values[mount.source] = std::move(*value);
  }
  return values;
}

}  // namespace kelvo::shim::subpath
