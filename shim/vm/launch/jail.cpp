/*
 * Builds the directory tree the monitor is confined to, by mounting a writable overlay on top of
 * the guest image directory. Both the kernel's file name and the overlay's lower directory are
 * derived from kernel_image_path, so they refer to the same image. The path checks and the option
 * text are finished before the mount is attempted. build_jail ties the steps together and depends
 * on their order: directories, then mount, then ownership.
 */
#include "shim/vm/launch/jail.hpp"

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "config/runtime_config.hpp"
#include "platform/error/os_error.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/unicode.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/log_target.hpp"

namespace kelvo::shim::vm::launch {

namespace {

constexpr mode_t kDirectoryMode = 0777;

// The path's named components: no empty or "." ones, however it is spelt.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    // "/a//b/./" yields "/", "a" and "b", the same as "/a/b".
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const auto inner = components(path);
  const auto outer = components(dir);
  // The size test must come first, since std::equal reads as many components from the inner path
  // as the outer one has. Whole components are compared, so "/img2" does not lie within "/img",
  // while a directory does lie within itself.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// A trailing slash names the same file.
std::filesystem::path without_trailing_slashes(const std::filesystem::path& path) {
  // The length limit below keeps the root: "/img/" becomes "/img", but "/" stays "/".
  std::string text = path.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// The directory a path's last component lives in; nullopt for "" and "/".
std::optional<std::filesystem::path> parent_dir(const std::filesystem::path& path) {
  const auto trimmed = without_trailing_slashes(path);
  if (trimmed.empty() || trimmed == "/") return std::nullopt;
  // A bare file name gives an empty path here, not nullopt, and an empty path joined with a name
  // is just that name again.
  return trimmed.parent_path();
}

}  // namespace

std::filesystem::path kernel_image_path(const std::filesystem::path& kernel_path) {
  // The test looks at the end of the text, not at the file name, so "/img/test-vmlinux" also leads
  // to "/img/vmlinuz".
  if (!kernel_path.native().ends_with("vmlinux")) return kernel_path;
  const auto dir = parent_dir(kernel_path);
  return dir ? *dir / "vmlinuz" : std::filesystem::path("vmlinuz");
}

std::expected<std::string, VmError> kernel_file_name(const std::filesystem::path& kernel_path) {
  const auto image = kernel_image_path(kernel_path);
  // The slashes go first because filename() of "/img/kernel/" would be empty.
  const auto name = without_trailing_slashes(image).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") {
    return std::unexpected(VmError::api("kernel path has no file name: " + image.string()));
  }
  return shared_types::lossy_utf8(name.native());
}

std::expected<OverlayPaths, VmError> overlay_paths(const std::filesystem::path& kernel_path,
                                                   const std::filesystem::path& data_dir) {
  const auto lower = parent_dir(kernel_image_path(kernel_path));
  if (!lower) return std::unexpected(VmError::api("kernel path has no parent dir"));
  if (lies_within(data_dir, *lower)) {
    // The advice names the default however the data base directory is configured.
    return std::unexpected(VmError::api(fmt::format(
        "guest image dir {} contains the sandbox data dir {}: the clavern chroot overlay would shadow its own "
        "glowspindle binary. Point kernel_path at a directory outside {}",
        lower->string(), data_dir.string(), config::kDefaultDataBaseDir)));
  }
  // Upper and work share the data directory because overlayfs needs the two on one file system.
  OverlayPaths paths{*lower, data_dir / "overlay-upper", data_dir / "overlay-work", {}};
  // The kernel splits mount options at commas and overlay layers at colons.
  for (const auto* dir : {&paths.lower, &paths.upper, &paths.work}) {
    // The backslash is refused too, as overlayfs reads it as an escape character in its options.
    if (dir->native().find_first_of(",:\\") != std::string::npos) {
      return std::unexpected(
          VmError::api(fmt::format("overlay directory {} contains ',', ':' or '\\', which overlay mount options cannot "
                                   "carry",
                                   dir->string())));
    }
  }
  // For the kernel "/img/vmlinux" and the data directory "/data/s1" this gives
  // "lowerdir=/img,upperdir=/data/s1/overlay-upper,workdir=/data/s1/overlay-work,volatile". With
  // volatile, overlayfs leaves out syncing the upper layer, so what the guest side writes there
  // may be lost if the host crashes.
  paths.options = fmt::format("lowerdir={},upperdir={},workdir={},volatile", paths.lower.string(), paths.upper.string(),
                              paths.work.string());
  return paths;
}

std::expected<void, VmError> mount_jail_overlay(const std::filesystem::path& jail_root, const std::string& options) {
  if (::mount("overlay", jail_root.c_str(), "overlay", 0, options.c_str()) == 0) return {};
  return std::unexpected(
      VmError::api(fmt::format("overlay mount on {}: {}", jail_root.string(), platform::os_error_text(errno))));
}

// Only the errno value is carried over; context text attached to the platform error is dropped.
VmError io_error(const platform::Error& error) { return VmError::io_errno(error.os_errno()); }

std::expected<void, VmError> build_jail(const VmJail& jail, const VmLaunchConfig& config) {
  if (auto made = platform::fs::create_directories(jail.jail_root, kDirectoryMode); !made) {
    return std::unexpected(io_error(made.error()));
  }
  auto overlay = overlay_paths(config.kernel_path, jail.data_dir);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  // The mount fails unless both directories exist. The lower one is not created, because it has to
  // be the directory that already holds the guest image.
  for (const auto* dir : {&overlay->upper, &overlay->work}) {
    if (auto made = platform::fs::create_directories(*dir, kDirectoryMode); !made) {
      return std::unexpected(io_error(made.error()));
    }
  }
  if (auto mounted = mount_jail_overlay(jail.jail_root, overlay->options); !mounted) return mounted;
  platform::log::info(kGlowspindleLogTarget, "overlay mount: lower={} merged={}", overlay->lower.string(),
                      jail.jail_root.string());
  // From the mount on, this path names the root of the merged tree. An owner set earlier would
  // belong to the directory now hidden beneath it.
  if (auto owned = chown_uid_gid(jail.jail_root, jail.uid, jail.gid); !owned) return owned;
  platform::log::info(kGlowspindleLogTarget, "Clavern chroot root: {}", jail.jail_root.string());
  return {};
}

}  // namespace kelvo::shim::vm::launch
