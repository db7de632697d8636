#include "shim/host_image/overlay_mount.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

platform::Error system_error(std::string context) { return platform::Error(std::move(context), platform::Error::os(errno)); }

}  // namespace

platform::Result<void> mount_overlay(const std::vector<std::string>& lower_dirs, const std::filesystem::path& target) {
  platform::fs::UniqueFd context(::fsopen("overlay", FSOPEN_CLOEXEC));
  if (!context) return std::unexpected(system_error("fsopen(overlay)"));
  // Each "lowerdir+" appends one layer below those already given.
  for (const auto& dir : lower_dirs) {
    if (::fsconfig(context.get(), FSCONFIG_SET_STRING, "lowerdir+", dir.c_str(), 0) != 0) {
      return std::unexpected(system_error(fmt::format("fsconfig lowerdir+ {}", dir)));
    }
  }
  if (::fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    return std::unexpected(system_error("fsconfig CMD_CREATE"));
  }
  platform::fs::UniqueFd mount(::fsmount(context.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY));
  if (!mount) return std::unexpected(system_error("fsmount"));
  if (::move_mount(mount.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    return std::unexpected(system_error("move_mount"));
  }
  return {};
}

platform::Result<TemporaryOverlay> TemporaryOverlay::mount(const std::vector<std::string>& lower_dirs) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "host-image-XXXXXX").native();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    const int err = ec ? ec.value() : errno;
    return std::unexpected(platform::Error("create tempdir for overlay mount", platform::Error::os(err)));
  }
  TemporaryOverlay overlay{std::filesystem::path(pattern)};
  if (auto created = platform::fs::create_directories(overlay.merged(), 0777); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (auto mounted = mount_overlay(lower_dirs, overlay.merged()); !mounted) {
    return std::unexpected(std::move(mounted.error()));
  }
  overlay.mounted_ = true;
  return overlay;
}

TemporaryOverlay::~TemporaryOverlay() {
  if (dir_.empty()) return;
  if (mounted_ && ::umount(merged().c_str()) != 0) {
    // Left mounted: removing the directory would walk into the snapshot.
    platform::log::warn(kHostImageLogTarget, "umount overlay failed: {}", platform::Error::os(errno).to_string());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kelvo::shim::host_image
