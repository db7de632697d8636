/*
 * Finds the /dev path behind two kinds of volume. For raw block volumes, extract_block_volumes
 * filters the spec's mounts, takes the device number of the published node and turns it into a
 * path through sysfs. For file-system volumes, resolve_block_device tries the disk's by-id link
 * first and falls back to the mount table, keeping the first error for the final message. Device
 * numbers are compared as "major:minor" text with the mount entries, so device_number_text must
 * keep to their format.
 */
#include "shim/csi/block_devices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mount_table/escapes.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/hex.hpp"
#include "shared-types/overloaded.hpp"
#include "shared-types/path_components.hpp"
#include "shared-types/unicode.hpp"
#include "shim/csi/kubelet_mounts.hpp"
#include "shim/csi/log_target.hpp"
#include "shim/csi/volume_metadata.hpp"

namespace kelvo::shim::csi {

namespace {

using platform::Error;
using platform::Result;

constexpr std::size_t kUeventMaxBytes = 4096;

// The status of `path` itself, below `root`.
Result<struct stat> stat_beneath(platform::fs::RootedDir& root, std::string_view path) {
  // A path that cannot be expressed relative to the root is refused here, before anything is
  // examined.
  auto relative = platform::fs::relative_under(root, path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  return platform::fs::symlink_metadata(root, *relative);
}

// The status of the directory holding `path`, below `root` (the root itself for its children).
Result<struct stat> stat_parent_beneath(platform::fs::RootedDir& root, std::string_view path) {
  auto relative = platform::fs::relative_under(root, path);
  if (!relative) return std::unexpected(std::move(relative.error()));
  const std::string parent = relative->parent();
  // For "<root>/a/b" the parent is "a". For "<root>/a" it is empty, which is no usable relative
  // path, so the root's own descriptor is examined below.
  if (!parent.empty()) {
    auto parent_relative = shared_types::RelativePath::parse("parent", parent);
    if (!parent_relative) return std::unexpected(std::move(parent_relative.error()));
    return platform::fs::symlink_metadata(root, *parent_relative);
  }
  auto fd = root.fd();
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat status {};
  // With AT_EMPTY_PATH and an empty name, fstatat reports on the descriptor itself.
  if (::fstatat(*fd, "", &status, AT_EMPTY_PATH) != 0) return std::unexpected(Error::os(errno));
  return status;
}

// Follows the chain of causes to its end, so that a message can give the root cause without the
// context around it. The returned reference points into the given error and is valid only as long
// as that error lives.
const Error& innermost(const Error& error) {
  const Error* inner = &error;
  while (inner->cause() != nullptr) inner = inner->cause();
  return *inner;
}

// The mountinfo entry of the mount at `path` with that device number: the
// last one, as later mounts cover earlier ones.
const mount_table::MountEntry* own_entry(std::span<const mount_table::MountEntry> entries, std::string_view path,
                                         std::string_view device_number) {
  const mount_table::MountEntry* found = nullptr;
  for (const auto& entry : entries) {
    // No early exit: each later match replaces the one before.
    if (entry.major_minor == device_number && mount_table::is_mounted_at(entry, path)) found = &entry;
  }
  return found;
}

// "/dev/<DEVNAME>" of the block device `device`, after sysfs, checked to be that device.
Result<std::string> device_node_path(dev_t device, const shared_types::HostPaths& host) {
  const std::string uevent = host(fmt::format("/sys/dev/block/{}/uevent", device_number_text(device)));
  auto text = platform::fs::read_file(uevent, kUeventMaxBytes);
  if (!text) return std::unexpected(std::move(text.error()).with_context(fmt::format("read {}", uevent)));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves nothing to read, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("DEVNAME=")) continue;
    const std::string_view name = line.substr(8);
    // An absolute name or one with ".." could lead out of /dev, so it is treated as no name at
    // all. A slash inside the name is allowed, as some nodes lie in sub-directories of /dev.
    if (name.empty() || shared_types::has_parent_dir_component(name) || name.starts_with('/')) break;
    const std::string path = fmt::format("/dev/{}", name);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return std::unexpected(Error::from_errno(fmt::format("stat {}", path), errno));
    // The name alone proves nothing: the node must be a block device and carry the very number
    // that was asked for.
    if (!S_ISBLK(status.st_mode) || status.st_rdev != device) {
      return std::unexpected(Error(fmt::format("{} is not block device {}", path, device_number_text(device))));
    }
    return path;
  }
  return std::unexpected(Error(fmt::format("{} names no device", uevent)));
}

// The block device whose node kubelet bind-mounted at `source`: the node's
// own device number (st_rdev), never the file system holding it.
Result<std::string> raw_block_device(platform::fs::RootedDir& publish_dir, std::string_view source,
                                     const shared_types::HostPaths& host) {
  auto status = stat_beneath(publish_dir, source);
  if (!status) return std::unexpected(std::move(status.error()));
  // The status is that of the path itself, so a symbolic link at the source fails this test even
  // when it points to a block device.
  if (!S_ISBLK(status->st_mode)) return std::unexpected(Error("not a block device node"));
  return device_node_path(status->st_rdev, host);
}

// "vol-" and 8 to 21 lower-case hex digits.
bool is_kwj_volume_id(std::string_view handle) {
  if (!handle.starts_with("vol-")) return false;
  const std::string_view digits = handle.substr(4);
  if (digits.size() < 8 || digits.size() > 21) return false;
  return std::ranges::all_of(digits,
                             [](char c) { return shared_types::is_hex_digit(c, shared_types::HexCase::Lower); });
}

// The handle must have passed is_kwj_volume_id: substr(4) relies on the "vol-" prefix, and the
// hex-only rest keeps slashes and dots out of the link path. For "vol-0123abcd" the link ends in
// "vol0123abcd".
Result<std::string> device_by_id(std::string_view volume_id, const shared_types::HostPaths& host) {
  const std::string link = host(fmt::format("{}vol{}", kKwjByIdPrefix, volume_id.substr(4)));
  std::error_code failure;
  // Resolves every symbolic link and needs the target to exist. The error_code form reports
  // failure without throwing.
  const auto canonical = std::filesystem::canonical(link, failure);
  if (failure) return std::unexpected(Error(fmt::format("canonicalize {}", link), Error::os(failure.value())));
  const std::string& path = canonical.native();
  if (!shared_types::is_valid_utf8(path)) {
    return std::unexpected(Error(fmt::format("resolved device path is not valid UTF-8: {}", path)));
  }
  // Tested on the resolved path, since the link's own location says nothing about where it leads.
  if (!path.starts_with("/dev/")) {
    return std::unexpected(Error(fmt::format("resolved device for {} is not a /dev/ path: {}", volume_id, path)));
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(Error(fmt::format("stat {}", path), Error::os(errno)));
  if (!S_ISBLK(status.st_mode)) {
    return std::unexpected(Error(fmt::format("resolved path {} for {} is not a block device", path, volume_id)));
  }
  return path;
}

}  // namespace

// Each text completes a sentence such as "cannot resolve block device for <path>: ...", so it
// starts in lower case and speaks of the path as "it". The visit needs a branch for every
// alternative of the variant; adding one without a branch does not compile.
std::string describe(const MountinfoResolveError& error) {
  return std::visit(
      shared_types::Overloaded{
          [](const StatFailed& failed) { return fmt::format("cannot stat it: {}", failed.os_error); },
          [](const NotAMountPoint& not_mounted) {
            std::string text =
                "nothing is mounted there (it shares a device with its parent directory), so it has no backing block "
                "device";
            if (not_mounted.parent_source) {
              text += fmt::format(
                  "; the path currently resolves to {}, which is the parent instance's own filesystem, not the volume",
                  *not_mounted.parent_source);
            }
            return text +
                   ". A CSI mount was likely already released and the CSI driver re-published the plain "
                   "staging directory";
          },
          [](const NoDevSource& none) {
            return fmt::format(
                "it is mounted on device {}, but no mountinfo entry for that device has a /dev/ source "
                "(found: {})",
                none.device_number,
                none.sources.empty() ? std::string("no entries at all")
                                     : fmt::format("{}", fmt::join(none.sources, ", ")));
          },
          [](const NotDeviceRoot& sub_directory) {
            return fmt::format(
                "it is a bind mount of {} inside its device's file system, not of the whole file "
                "system; the device is not handed over",
                sub_directory.root);
          },
      },
      error);
}

std::string device_number_text(dev_t device) { return fmt::format("{}:{}", major(device), minor(device)); }

// The first match is enough here because only the device matters, not which of its mounts covers
// the path; own_entry answers that second question.
std::optional<std::string> dev_source_for(std::span<const mount_table::MountEntry> entries,
                                          std::string_view device_number) {
  for (const auto& entry : entries) {
    if (entry.major_minor == device_number && entry.mount_source && entry.mount_source->starts_with("/dev/")) {
      return entry.mount_source;
    }
  }
  return std::nullopt;
}

// Works from device numbers: the path's number picks the mount entries, and its parent's number
// shows whether a mount starts there. With the path on 259:3 and its parent on 259:1, an entry
// "259:3" with root "/" and source /dev/nvme1n1 gives /dev/nvme1n1.
std::expected<std::string, MountinfoResolveError> block_device_from_mountinfo(
    std::span<const mount_table::MountEntry> entries, platform::fs::RootedDir& root, std::string_view path) {
  const auto status = stat_beneath(root, path);
  if (!status) return std::unexpected(StatFailed{innermost(status.error()).message()});
  const std::string number = device_number_text(status->st_dev);
  const auto parent = stat_parent_beneath(root, path);
  // A parent that cannot be examined is reported in the same way as a missing mount. The source
  // looked up here belongs to the file system around the path and serves only the message.
  if (!parent || parent->st_dev == status->st_dev)
    return std::unexpected(NotAMountPoint{dev_source_for(entries, number)});

  // Must come before the source lookup: a bind mount of a sub-directory has the same device number
  // and source as the full mount, so the lookup would accept it.
  if (const auto* own = own_entry(entries, path, number); own != nullptr && own->root != "/") {
    return std::unexpected(NotDeviceRoot{mount_table::decode_mountinfo_escapes(own->root)});
  }
  if (auto source = dev_source_for(entries, number)) return std::move(*source);
  // Reached when no entry of this device has a /dev/ source; the sources it does have are gathered
  // for the message.
  NoDevSource none{number, {}};
  for (const auto& entry : entries) {
    if (entry.major_minor == number && entry.mount_source) none.sources.push_back(*entry.mount_source);
  }
  return std::unexpected(std::move(none));
}

// Mounts that are not this pod's raw block volumes are passed over, but a volume of this pod that
// cannot be resolved fails the whole call and drops those found so far.
Result<std::vector<BlockVolume>> extract_block_volumes(const oci::Spec& spec, const shared_types::SandboxId& pod_uid,
                                                       platform::fs::RootedDir& publish_dir,
                                                       const shared_types::HostPaths& host) {
  std::vector<BlockVolume> volumes;
  for (const auto& mount : oci::mounts_of(spec)) {
    if (!mount.source) continue;
    std::string source = shared_types::lossy_utf8(*mount.source);
    if (!source.starts_with(kRawBlockPublishDir) || !bind_mount_source(mount)) continue;
    // The last component must equal the full pod uid, as in "<publish dir>/pvc-1/<uid>". Any ".."
    // is refused as well, because these checks look at the text alone and such a path could end in
    // the right uid yet lead elsewhere.
    const auto components = shared_types::path_components(source);
    if (shared_types::has_parent_dir_component(source) || components.empty() ||
        components.back().kind != shared_types::PathComponent::Kind::Normal ||
        components.back().text != pod_uid.full()) {
      platform::log::warn(kCsiLogTarget, "extract_block_volumes: ignoring cross-pod block source {}", source);
      continue;
    }
    if (!shared_types::is_valid_utf8(mount.destination))
      return std::unexpected(Error("mount destination is not valid UTF-8"));
    auto device = raw_block_device(publish_dir, source, host);
    if (!device) return std::unexpected(Error(fmt::format("cannot resolve block device for {}", source)));
    volumes.push_back(BlockVolume{std::move(*device), std::move(source), mount.destination, has_option(mount, "ro")});
  }
  return volumes;
}

Result<std::string> resolve_block_device(platform::fs::RootedDir& pod_root,
                                         std::span<const mount_table::MountEntry> entries, std::string_view source,
                                         const shared_types::HostPaths& host) {
  std::optional<Error> by_id_error;
  const auto handle = read_vol_data(pod_root, source);
  // An unreadable file, a missing handle and a handle of another form all go straight to the mount
  // table.
  if (handle && *handle && is_kwj_volume_id(**handle)) {
    auto device = device_by_id(**handle, host);
    if (device) return device;
    // Not returned yet, since the mount table may still give the answer; it is reported only if
    // that fails too.
    by_id_error = std::move(device.error());
  }
  auto device = block_device_from_mountinfo(entries, pod_root, source);
  if (device) return std::move(*device);
  if (by_id_error) {
    return std::unexpected(Error(fmt::format("cannot resolve block device for {} (by-id: {}; mountinfo: {})", source,
                                             by_id_error->message(), describe(device.error()))));
  }
  return std::unexpected(
      Error(fmt::format("cannot resolve block device for {}: {}", source, describe(device.error()))));
}

}  // namespace kelvo::shim::csi
