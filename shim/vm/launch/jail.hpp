#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch_config.hpp"

// The VM monitor's jail root: an overlay of the guest image directory, so the
// kernel and root file system appear in it under their file names.
namespace kelvo::shim::vm::launch {

// The kernel the VM boots: a path ending in "vmlinux" names the compressed
// "vmlinuz" beside it; any other path is used as it is.
std::filesystem::path kernel_image_path(const std::filesystem::path& kernel_path);

// The file name of the kernel image, as the monitor finds it in its jail
// root (invalid UTF-8 replaced).
std::expected<std::string, VmError> kernel_file_name(const std::filesystem::path& kernel_path);

struct OverlayPaths {
  std::filesystem::path lower;  // the guest image directory
  std::filesystem::path upper;  // data directory / "overlay-upper"
  std::filesystem::path work;   // data directory / "overlay-work"
  std::string options;          // the overlay mount's option text
};

// Fails when the kernel path has no directory, when the sandbox data
// directory lies inside the guest image directory, or when a directory name
// would change the meaning of the mount's option text.
std::expected<OverlayPaths, VmError> overlay_paths(const std::filesystem::path& kernel_path,
                                                   const std::filesystem::path& data_dir);

std::expected<void, VmError> mount_jail_overlay(const std::filesystem::path& jail_root, const std::string& options);

// Creates the jail root and the overlay's directories, mounts the overlay
// there and hands the jail root to the sandbox's uid.
std::expected<void, VmError> build_jail(const VmJail& jail, const VmLaunchConfig& config);

// An Io error from a platform error that carries an errno value.
VmError io_error(const platform::Error& error);

}  // namespace kelvo::shim::vm::launch
