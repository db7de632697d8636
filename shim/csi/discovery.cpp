/*
 * Sorts a container's kubelet CSI mounts into shared YRS volumes and ordinary file-system volumes.
 * Both extract functions walk the same mounts and first drop those outside the pod's own directory
 * through own_csi_source. The YRS one prefers the driver's metadata and turns to vol_data.json
 * when there is none it can use. The file-system one takes what remains after tmpfs, NFS4 and YRS
 * mounts are excluded, so a change to how YRS volumes are recognised has to be made in both.
 */
#include "shim/csi/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shared-types/quoted.hpp"
#include "shared-types/unicode.hpp"
#include "shim/csi/kubelet_mounts.hpp"
#include "shim/csi/log_target.hpp"
#include "shim/csi/volume_metadata.hpp"
#include "shim/csi/volume_paths.hpp"

namespace kelvo::shim::csi {

namespace {

using platform::Error;
using platform::Result;

constexpr std::string_view kCsiMarker = "/volumes/kubernetes.io~csi/";
constexpr std::string_view kNonUtf8Destination = "mount destination is not valid UTF-8";

// The source of a kubelet CSI volume bind mount of this pod; nullopt for
// other mounts, and after a warning naming `function` for another pod's.
std::optional<std::string> own_csi_source(const oci::Mount& mount, platform::fs::RootedDir& pod_root,
                                          std::string_view function) {
  // The marker test comes first, so that mounts which are no CSI volumes are dropped without a
  // warning about another pod.
  auto source = kubelet_bind_source(mount);
  if (!source || source->find(kCsiMarker) == std::string::npos) return std::nullopt;
  if (!platform::fs::relative_under(pod_root, *source)) {
    platform::log::warn(kCsiLogTarget, "{}: ignoring cross-pod CSI source {}", function, *source);
    return std::nullopt;
  }
  return source;
}

// Dotted IPv4 or textual IPv6, nothing more: the address reaches the guest's
// mount options, where a comma or a name would change what is mounted.
bool is_ip_address(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Follows symbolic links; a path that cannot be examined counts as no regular file.
bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The volume the driver's metadata describes, or why it cannot be used.
Result<YrsVolume> volume_from_metadata(const oci::Mount& mount, std::string source, const YrsMeta& meta) {
  // An error from this function makes the caller skip just this volume, whereas the same check in
  // volume_from_vol_data fails the whole discovery.
  if (!shared_types::is_valid_utf8(mount.destination)) return std::unexpected(Error(std::string(kNonUtf8Destination)));
  // Exactly two types pass, which lets the choice of kind below treat everything but "yrs" as
  // TesselFiles.
  if (meta.fs_type != "yrs" && meta.fs_type != "tesselfiles") {
    return std::unexpected(Error(fmt::format("unknown YRS CSI metadata fsType {}", meta.fs_type)));
  }
  if (!is_file_system_id(meta.file_system_id)) {
    return std::unexpected(Error(fmt::format("YRS CSI metadata has invalid fileSystemId {}", meta.file_system_id)));
  }
  // An empty text stands for an absent value, here and for the mount target address, so only a
  // non-empty one is checked.
  if (!meta.access_point_id.empty() && !is_access_point_id(meta.access_point_id)) {
    return std::unexpected(Error(fmt::format("YRS CSI metadata has invalid accessPointId {}", meta.access_point_id)));
  }
  if (!meta.mount_target_ip.empty() && !is_ip_address(meta.mount_target_ip)) {
    return std::unexpected(Error(fmt::format("YRS CSI metadata has invalid mountTargetIp {}: not an IP address",
                                             shared_types::quoted(meta.mount_target_ip))));
  }
  const auto unless_empty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  // An export path of "/" and an empty one both become no path: "/" names the whole file system,
  // as leaving it out does. A path such as "/data" is kept as it is.
  return YrsVolume{.source = std::move(source),
                   .destination = mount.destination,
                   .file_system_id = meta.file_system_id,
                   .path = meta.export_path == "/" ? std::nullopt : unless_empty(meta.export_path),
                   .access_point_id = unless_empty(meta.access_point_id),
                   .mount_target_ip = unless_empty(meta.mount_target_ip),
                   .kind = meta.fs_type == "yrs" ? YrsVolumeKind::Yrs : YrsVolumeKind::TesselFiles,
                   .read_only = has_option(mount, "ro"),
                   .cert_auth = meta.xyv};
}

// The driver's metadata of `source` when it is present and well-formed.
std::optional<YrsMeta> usable_metadata(std::string_view source) {
  const std::string path = yrs_metadata_path(source);
  // Missing metadata is passed over silently and malformed metadata with a warning; either way the
  // caller goes on to vol_data.json.
  const auto text = read_yrs_metadata(path);
  if (!text) return std::nullopt;
  auto meta = parse_yrs_meta(*text);
  if (!meta) {
    platform::log::warn(kCsiLogTarget, "ignoring malformed YRS CSI metadata at {}: {}", path, meta.error().to_string());
    return std::nullopt;
  }
  return std::move(*meta);
}

// The volume vol_data.json describes; nullopt to skip the mount, an error to fail discovery.
Result<std::optional<YrsVolume>> volume_from_vol_data(const oci::Mount& mount, const std::string& source,
                                                      std::span<const mount_table::MountEntry> mountinfo,
                                                      platform::fs::RootedDir& pod_root) {
  // Either sign is enough: an NFS4 mount in the table or a YRS volume handle. The parse below
  // still decides whether the handle can be used.
  if (!is_nfs4_csi_source(source, mountinfo) && !has_yrs_volume_handle(pod_root, source)) return std::nullopt;
  const auto handle = read_vol_data(pod_root, source);
  if (!handle) {
    platform::log::warn(kCsiLogTarget, "skipping NFS4 CSI volume {}: {}", source, handle.error().to_string());
    return std::nullopt;
  }
  // A readable file without a handle is skipped silently, unlike the read failure above and the
  // parse failure below, which are logged.
  if (!*handle || (*handle)->empty()) return std::nullopt;
  auto parsed = parse_volume_handle(**handle);
  if (!parsed) {
    platform::log::warn(kCsiLogTarget, "skipping non-YRS NFS4 volume {}: {}", source, parsed.error().to_string());
    return std::nullopt;
  }
  if (!shared_types::is_valid_utf8(mount.destination)) return std::unexpected(Error(std::string(kNonUtf8Destination)));
  // The handle supplies no mount target address, so it stays empty. Certificate authentication
  // follows from the TesselFiles kind or the "xyv" mount option, not from a metadata field.
  return YrsVolume{.source = source,
                   .destination = mount.destination,
                   .file_system_id = std::move(parsed->file_system_id),
                   .path = std::move(parsed->path),
                   .access_point_id = std::move(parsed->access_point_id),
                   .mount_target_ip = std::nullopt,
                   .kind = parsed->kind,
                   .read_only = has_option(mount, "ro"),
                   .cert_auth = parsed->kind == YrsVolumeKind::TesselFiles || has_option(mount, "xyv")};
}

}  // namespace

bool is_nfs4_csi_source(std::string_view source, std::span<const mount_table::MountEntry> mountinfo) {
  return is_csi_source_of_type(source, mountinfo, "nfs4");
}

Result<std::vector<YrsVolume>> extract_yrs_volumes(const oci::Spec& spec,
                                                   std::span<const mount_table::MountEntry> mountinfo,
                                                   platform::fs::RootedDir& pod_root) {
  std::vector<YrsVolume> volumes;
  for (const auto& mount : oci::mounts_of(spec)) {
    auto source = own_csi_source(mount, pod_root, "extract_yrs_volumes");
    if (!source) continue;
    // Metadata that parses settles the matter: if its values are invalid the volume is skipped,
    // with no second try through vol_data.json.
    if (const auto meta = usable_metadata(*source)) {
      auto volume = volume_from_metadata(mount, *source, *meta);
      if (volume) {
        volumes.push_back(std::move(*volume));
      } else {
        platform::log::warn(kCsiLogTarget, "skipping YRS CSI volume {} with invalid metadata: {}", *source,
                            volume.error().to_string());
      }
      continue;
    }
    auto volume = volume_from_vol_data(mount, *source, mountinfo, pod_root);
    // Ends discovery and discards the volumes found so far.
    if (!volume) return std::unexpected(std::move(volume.error()));
    // An empty inner optional means the mount was skipped on purpose.
    if (*volume) volumes.push_back(std::move(**volume));
  }
  return volumes;
}

// Has no error result: a mount that cannot be used is left out and the rest are still returned.
std::vector<CsiFilesystemVolume> extract_csi_filesystem_volumes(const oci::Spec& spec,
                                                               std::span<const mount_table::MountEntry> mountinfo,
                                                               platform::fs::RootedDir& pod_root) {
  std::vector<CsiFilesystemVolume> volumes;
  for (const auto& mount : oci::mounts_of(spec)) {
    auto source = own_csi_source(mount, pod_root, "extract_csi_filesystem_volumes");
    if (!source) continue;
    // The presence of a metadata file is enough to exclude the mount, even if its content would
    // not parse, so a damaged file does not turn a YRS volume into an ordinary one.
    if (is_tmpfs_csi_source(*source, mountinfo) || is_nfs4_csi_source(*source, mountinfo) ||
        is_regular_file(yrs_metadata_path(*source)) || has_yrs_volume_handle(pod_root, *source)) {
      continue;
    }
    if (!shared_types::is_valid_utf8(mount.destination)) {
      platform::log::warn(kCsiLogTarget, "skipping CSI volume with non-UTF-8 destination");
      continue;
    }
    volumes.push_back({std::move(*source), mount.destination, has_option(mount, "ro")});
  }
  return volumes;
}

}  // namespace kelvo::shim::csi
