#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mount_table/mount_entry.hpp"
#include "platform/error/error.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/oci/spec.hpp"

// How Create reads the host paths in a container's spec: the pod uid, the
// kubelet and exec-resource bind mounts to replicate, containerd's image
// volume directories, and where CSI-backed volumes appear in the guest. Only
// the spec and one mountinfo snapshot are read, never the file system;
// sources and destinations are compared as text with invalid UTF-8 replaced.
namespace kelvo::shim::csi {

// The annotation that names the pod a container belongs to.
inline constexpr std::string_view kSandboxUidAnnotation = "io.kubernetes.cri.sandbox-uid";
// The host directory whose files may be bind-mounted into containers as
// exec resources; its content is copied into the guest like a volume's.
inline constexpr std::string_view kExecResourcesRoot = "/var/lib/kelvo-sandbox/exec-resources";
// Where the guest mounts a container's CSI and network file-system volumes.
inline constexpr std::string_view kGuestCsiVolumesDir = "/run/csi-volumes";

// A bind mount's source and destination, as text.
struct MountPair {
  std::string source;
  std::string destination;

  friend bool operator==(const MountPair&, const MountPair&) = default;
};

// (source, destination) of a volume mount to the guest path that replaces its source.
using VolumeMountRewrites = std::map<std::pair<std::string, std::string>, std::string>;

// The pod uid annotation: nothing without it, an error when it is not a valid
// sandbox id ("invalid <key> annotation: <value>", caused by the check).
platform::Result<std::optional<shared_types::SandboxId>> pod_uid_from_spec(const oci::Spec& spec);

// The kubelet volume bind mounts whose content is copied into the guest:
// secret, configMap, projected and downward-API volumes and tmpfs-backed CSI
// volumes; not emptyDir, other CSI volumes, sub-paths, or sources with "..".
std::vector<MountPair> map_kubelet_volume_path(const oci::Spec& spec,
                                               std::span<const mount_table::MountEntry> mountinfo);

// The bind mounts under the kubelet pods directory whose source has a ".."
// component: never replicated, always stripped.
std::vector<MountPair> kubelet_traversal_mounts(const oci::Spec& spec);

// Whether a kubelet CSI volume source is a mount point of a file system of
// type `fs_type`, the mount point compared component by component after
// mountinfo's escapes are decoded.
bool is_csi_source_of_type(std::string_view source, std::span<const mount_table::MountEntry> mountinfo,
                           std::string_view fs_type);
bool is_tmpfs_csi_source(std::string_view source, std::span<const mount_table::MountEntry> mountinfo);

// The bind mounts below `exec_resources_root` (without ".."), in spec order.
std::vector<MountPair> exec_resource_mounts(const oci::Spec& spec,
                                            std::string_view exec_resources_root = kExecResourcesRoot);

// Removes containerd's image-volume bind mounts
// (".../io.containerd.grpc.v1.cri/containers/<id>/volumes/<name>") from the
// spec and returns their destinations in spec order.
std::vector<std::string> take_cri_image_volume_mounts(oci::Spec& spec);

// "/run/csi-volumes/<container id><destination without trailing '/'>".
platform::Result<std::string> guest_volume_path(std::string_view container_id, std::string_view destination);

// Removes every mount of a raw block volume source and points the mounts in
// `rewrites` at their guest paths; other mounts stay as they are, in order.
void rewrite_volume_mounts(oci::Spec& spec, std::span<const std::string> raw_block_sources,
                           const VolumeMountRewrites& rewrites);

}  // namespace kelvo::shim::csi
