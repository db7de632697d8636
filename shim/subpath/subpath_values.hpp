#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mount_table/mount_entry.hpp"
#include "shim/csi/kubelet_mounts.hpp"

// Which path inside its volume a kubelet sub-path mount shows, read from the
// root field of the sub-path's bind mount in mountinfo.
namespace kelvo::shim::subpath {

// Sub-path source to its path inside the volume (a safe relative path).
using SubpathValues = std::map<std::string, std::string>;

// The value of the first mountinfo entry mounted at `source`: the part of its
// root after "/<volume name>/", or after a leading "..<timestamp>" component
// (an entry inside an atomically written volume); nothing when neither fits
// or the rest is not a safe relative path.
std::optional<std::string> subpath_value(std::span<const mount_table::MountEntry> mountinfo, std::string_view source,
                                         std::string_view volume_name);

// The values of every sub-path mount that has one.
SubpathValues subpath_values(std::span<const csi::SubpathMount> mounts,
                             std::span<const mount_table::MountEntry> mountinfo);

}  // namespace kelvo::shim::subpath
