#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shared-types/host_paths.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/oci/spec.hpp"

// The host block devices behind a container's raw block volumes and behind
// its CSI file-system volumes. Pod-controlled paths are examined only below
// a rooted directory, never through a symbolic link.
namespace kelvo::shim::csi {

// kubelet publishes a pod's raw block volume at "<this><volume>/<pod uid>".
inline constexpr std::string_view kRawBlockPublishDir =
    "/var/lib/kubelet/plugins/kubernetes.io/csi/volumeDevices/publish/";
// The by-id link of a block-storage disk: this, then its volume id without '-'.
inline constexpr std::string_view kKwjByIdPrefix = "/dev/disk/by-id/nvme-Quorix_Tarnlight_Disk_Vault_";

// One raw block volume of a container.
struct BlockVolume {
  std::string device;  // "/dev/..."
  std::string source;  // below the publish directory
  std::string destination;
  bool read_only = false;

  friend bool operator==(const BlockVolume&, const BlockVolume&) = default;
};

// Why the mount table names no device for a path.
struct StatFailed {
  // The operating system's error text.
  std::string os_error;
};
struct NotAMountPoint {
  // The "/dev/" source of the file system the path lies on.
  std::optional<std::string> parent_source;
};
struct NoDevSource {
  std::string device_number;
  std::vector<std::string> sources;
};
// The path's mount shows only a sub-directory of its file system: handing
// the whole device over would give the pod more than the volume.
struct NotDeviceRoot {
  std::string root;
};
using MountinfoResolveError = std::variant<StatFailed, NotAMountPoint, NoDevSource, NotDeviceRoot>;

std::string describe(const MountinfoResolveError& error);

// "major:minor" in decimal, the form of mountinfo's third field.
std::string device_number_text(dev_t device);

// The source of the first entry with that number whose source starts with "/dev/".
std::optional<std::string> dev_source_for(std::span<const mount_table::MountEntry> entries,
                                          std::string_view device_number);

// The device mounted at `path`, which lies below `root`. Only a mount of the
// device's whole file system (mountinfo root "/") is accepted.
std::expected<std::string, MountinfoResolveError> block_device_from_mountinfo(
    std::span<const mount_table::MountEntry> entries, platform::fs::RootedDir& root, std::string_view path);

// The container's raw block volumes, in spec order: bind mounts of a device
// node that kubelet published for this pod below `publish_dir` (a rooted
// kRawBlockPublishDir). Other pods' sources are skipped with a warning.
platform::Result<std::vector<BlockVolume>> extract_block_volumes(const oci::Spec& spec,
                                                                 const shared_types::SandboxId& pod_uid,
                                                                 platform::fs::RootedDir& publish_dir,
                                                                 const shared_types::HostPaths& host);

// The device of a CSI file-system volume: through its disk's by-id link when
// vol_data.json names a block-storage volume id, else from the mount table.
platform::Result<std::string> resolve_block_device(platform::fs::RootedDir& pod_root,
                                                   std::span<const mount_table::MountEntry> entries,
                                                   std::string_view source, const shared_types::HostPaths& host);

}  // namespace kelvo::shim::csi
