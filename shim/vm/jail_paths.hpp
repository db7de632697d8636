#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"
#include "shim/vm/vm_error.hpp"

namespace kelvo::shim::vm {

// The VM monitor's API socket and the guest's vsock socket, relative to the jail root.
inline constexpr std::string_view kApiSocketName = "run/glowspindle.socket";
inline constexpr std::string_view kVsockName = "vm.vsock";

// Where a sandbox's VM lives on the host, under the data base directory.
struct JailPaths {
  std::filesystem::path jail_dir;  // <base>/glowspindle/<short id>: the jail launcher's chroot parent
  std::filesystem::path data_dir;  // <base>/<short id>: disk images and the like

  // jail_dir / "root", where the VM monitor is chrooted.
  std::filesystem::path jail_root() const { return jail_dir / "root"; }
};

JailPaths jail_paths(const config::RuntimeConfig& config, std::string_view short_id);

// One sandbox's VM jail: its places on the host and the user the VM monitor
// runs as, fixed when the backend is built.
struct VmJail {
  VmJail(const config::RuntimeConfig& config, std::string short_id, std::uint32_t uid);

  std::string short_id;                   // the sandbox id's first 12 bytes
  std::filesystem::path data_base_dir;    // "/var/lib/kelvo-sandbox" unless configured
  std::filesystem::path data_dir;         // data base / short id
  std::filesystem::path jail_root;        // data base / "glowspindle" / short id / "root"
  std::filesystem::path api_socket_path;  // jail root / "run/glowspindle.socket"
  std::uint32_t uid;                      // the VM monitor's user and group id
  std::uint32_t gid;
};

// chown(2) following symbolic links; fails with Api "chown {path}: EPERM: Operation not permitted".
std::expected<void, VmError> chown_uid_gid(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid);

// The Api error of a chown of `path` that failed with the errno value `error`:
// "chown {path}: EPERM: Operation not permitted".
VmError chown_error(const std::filesystem::path& path, int error);

}  // namespace kelvo::shim::vm
