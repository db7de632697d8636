#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shim/oci/mount.hpp"

// Recognisers for the bind mounts kubelet puts into a container's spec. They
// read the mount list only, never the file system; sources are compared as
// text with invalid UTF-8 replaced by U+FFFD.
namespace kelvo::shim::csi {

// Where kubelet keeps each pod's directory.
inline constexpr std::string_view kKubeletPodsPrefix = "/var/lib/kubelet/pods/";

// Whether one of the mount's options is exactly `option`.
bool has_option(const oci::Mount& mount, std::string_view option);

// The source of a bind mount (an option "bind" or "rbind") as text; nullopt
// for any other mount and a mount without a source.
std::optional<std::string> bind_mount_source(const oci::Mount& mount);

// The same for a bind mount whose source lies under the kubelet pods directory.
std::optional<std::string> kubelet_bind_source(const oci::Mount& mount);

// A position in a spec's mount list that later searches continue from.
class MountCursor {
 public:
  explicit MountCursor(std::span<const oci::Mount> mounts) : mounts_(mounts) {}

  // The next mount, moving past it; nullptr at the end.
  const oci::Mount* next() { return position_ < mounts_.size() ? &mounts_[position_++] : nullptr; }

 private:
  std::span<const oci::Mount> mounts_;
  std::size_t position_ = 0;
};

// The source of the next bind mount from `cursor` on of the pod volume
// ".../volumes/<plugin dir>/<volume_name>" whose source ends with
// `source_suffix`; the cursor stays after it.
std::optional<std::string> kubelet_volume_bind_source(MountCursor& cursor, std::string_view source_suffix,
                                                      std::string_view volume_name);

// A bind mount of a kubelet volume sub-path ".../volume-subpaths/<volume>/...".
struct SubpathMount {
  std::string source;
  std::string destination;
  std::string volume_name;
};

// Every sub-path bind mount of the spec, in mount order.
std::vector<SubpathMount> kubelet_subpath_mounts(std::span<const oci::Mount> mounts);

// The source of the first bind mount of a per-container file
// ".../<pod uid>/containers/<container name>/<file>" (the termination-message file).
std::optional<std::string> termination_log_source(std::span<const oci::Mount> mounts);

}  // namespace kelvo::shim::csi
