#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shim/vm/api_records.hpp"
#include "shim/vm/sizing.hpp"

// What the VM launch is given, and what a started VM reports.
namespace kelvo::shim::vm {

// The guest's vsock context id.
inline constexpr std::uint32_t kGuestCid = 3;

// The type of the guest data partition.
enum class IntegrityMode { None, IntegrityDisk, IntegrityMemory };

// "none", "integrity-disk", "integrity-memory".
std::string_view integrity_mode_name(IntegrityMode mode);

// The TAP device the guest's network interface uses.
struct NetworkAttachment {
  std::string host_dev_name;
  std::array<std::uint8_t, 6> guest_mac{};
};

struct VmLaunchConfig {
  std::filesystem::path kernel_path;
  bool format_overlay = false;
  std::filesystem::path netns_path;
  std::optional<NetworkAttachment> network;  // absent for a network-isolated pod
  // Device memory buffers, MiB.
  std::uint32_t rootfs_dmb_mib = 16;
  std::uint32_t overlay_dmb_mib = 16;
  std::uint32_t hotplug_dmb_mib = 16;
  std::uint32_t vsock_dmb_mib = 4;
  std::uint32_t net_dmb_mib = 8;
  bool cpu_overcommit = true;
  bool cpu_accounting = false;
  bool debug = false;
  MachineSize machine_size;
  std::uint64_t overlay_size_mib = 0;
  // Per-second limits; 0 means none.
  DriveRateLimit rootfs_rate_limit;
  DriveRateLimit rx_rate_limit;
  DriveRateLimit tx_rate_limit;
  IntegrityMode integrity_mode = IntegrityMode::None;
  // Called with the jail launcher's pid as soon as it runs: it execs into the
  // VM monitor, so a record made now outlives a shim killed mid-launch.
  std::function<void(std::uint32_t pid)> on_spawned;
};

// A started VM.
struct VmHandle {
  std::filesystem::path vsock_path;  // jail root / "vm.vsock"
  std::filesystem::path jail_root;
  std::filesystem::path images_dir;  // data directory / "images"
  std::uint32_t pid = 0;
  MachineSize machine_size;  // as booted
  std::uint64_t free_pcie_slots = 0;
};

}  // namespace kelvo::shim::vm
