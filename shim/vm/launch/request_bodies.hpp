#pragma once

#include <string>
#include <string_view>

#include "shim/vm/api_records.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch_config.hpp"

// The bodies of the calls that configure a VM before it starts: compact JSON,
// members in the monitor's order. Paths inside them are relative to the jail root.
namespace kelvo::shim::vm::launch {

inline constexpr std::string_view kBootArgs =
    "console=ttyAMA0 reboot=k panic=1 root=/dev/vda ro init=/sbin/kelvo-sandbox-agent setup-ephemeral-storage "
    "--exec-init overlay_root=vdb rootwait net.ifnames=0 quiet";
inline constexpr std::string_view kMetricsFifoName = "gs-metrics.fifo";
inline constexpr std::string_view kRootfsName = "rootfs.ext4";
inline constexpr std::string_view kOverlayImageName = "overlay.img";
inline constexpr std::string_view kInstanceStart = R"({"action_type":"InstanceStart"})";

// `kernel_file_name` must be valid UTF-8.
std::string boot_source_body(std::string_view kernel_file_name);
std::string machine_config_body(const MachineSize& size);
std::string metrics_body();
// The read-only root file system, /dev/vda.
DriveConfig rootfs_drive(const VmLaunchConfig& config);
// The writable overlay image, /dev/vdb.
DriveConfig overlay_drive(const VmLaunchConfig& config);
std::string vsock_body(const VmLaunchConfig& config);
std::string network_interface_body(const NetworkAttachment& network, const VmLaunchConfig& config);
std::string enclave_body(const VmLaunchConfig& config);

// "02:00:00:00:00:01".
std::string mac_text(const std::array<std::uint8_t, 6>& mac);

}  // namespace kelvo::shim::vm::launch
