#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"
#include "shim/csi/volume_handle.hpp"
#include "shim/oci/spec.hpp"

// Sorting the CSI bind mounts of a container's spec into network file-system
// volumes, which the guest mounts itself, and file-system volumes on host
// block devices. tmpfs-backed CSI volumes are replicated instead and belong
// to neither list. Problems with one volume are logged and skip it.
namespace kelvo::shim::csi {

struct YrsVolume {
  std::string source;
  std::string destination;
  std::string file_system_id;
  std::optional<std::string> path;
  std::optional<std::string> access_point_id;
  std::optional<std::string> mount_target_ip;
  YrsVolumeKind kind = YrsVolumeKind::Yrs;
  bool read_only = false;
  // The guest mounts with a signed client certificate.
  bool cert_auth = false;

  friend bool operator==(const YrsVolume&, const YrsVolume&) = default;
};

struct CsiFilesystemVolume {
  std::string source;
  std::string destination;
  bool read_only = false;

  friend bool operator==(const CsiFilesystemVolume&, const CsiFilesystemVolume&) = default;
};

bool is_nfs4_csi_source(std::string_view source, std::span<const mount_table::MountEntry> mountinfo);

// The network file-system volumes, from the driver's metadata or else from
// an nfs4 mount point's or parsable vol_data.json handle. Fails only when a
// volume found through vol_data.json has a destination that is not UTF-8.
platform::Result<std::vector<YrsVolume>> extract_yrs_volumes(const oci::Spec& spec,
                                                             std::span<const mount_table::MountEntry> mountinfo,
                                                             platform::fs::RootedDir& pod_root);

// The CSI volumes that are neither tmpfs, nfs4, nor network file-system volumes.
std::vector<CsiFilesystemVolume> extract_csi_filesystem_volumes(const oci::Spec& spec,
                                                               std::span<const mount_table::MountEntry> mountinfo,
                                                               platform::fs::RootedDir& pod_root);

}  // namespace kelvo::shim::csi
