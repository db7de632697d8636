#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/rooted_dir.hpp"

// What kubelet and the network file-system CSI driver record about a CSI
// volume: kubelet's vol_data.json beside the volume's mount directory, and the
// driver's per-mount metadata file in its own plugin directory.
namespace kelvo::shim::csi {

// The network file-system CSI driver's kubelet plugin directory.
inline constexpr std::string_view kYrsDriverPluginDir = "/var/lib/kubelet/plugins/yrs.csi.qiz.com";
// A pod can write vol_data.json's directory; bound what reading it may cost.
inline constexpr std::size_t kVolDataMaxBytes = 64 * 1024;
inline constexpr std::size_t kYrsMetadataMaxBytes = 64 * 1024;

// The "volumeHandle" of the vol_data.json beside `source`, read below the pod
// root without following symbolic links; nullopt when absent or null.
platform::Result<std::optional<std::string>> read_vol_data(platform::fs::RootedDir& pod_root, std::string_view source);

// "<plugin dir>/mounts/<sha256 of the source's normal form>.json".
std::string yrs_metadata_path(std::string_view source);

// Whether the source's vol_data.json has a handle that parses as a network
// file-system volume handle.
bool has_yrs_volume_handle(platform::fs::RootedDir& pod_root, std::string_view source);

// The driver's metadata of one mounted volume.
struct YrsMeta {
  std::string fs_type;
  std::string file_system_id;
  std::string export_path;
  // Empty when absent.
  std::string access_point_id;
  std::string mount_target_ip;
  // Mounts authenticate with a signed client certificate.
  bool xyv = false;
};

platform::Result<YrsMeta> parse_yrs_meta(std::string_view text);

// The driver metadata file's text; an error when it is missing, not a
// regular file, too large or not UTF-8.
platform::Result<std::string> read_yrs_metadata(const std::string& path);

}  // namespace kelvo::shim::csi
