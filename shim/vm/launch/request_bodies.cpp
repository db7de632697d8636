/*
 * Builds the JSON texts and drive records that describe the VM to the monitor, each from the
 * launch settings and the fixed names in the header. ordered_json is what keeps members in the
 * order written here, where the library's default type would sort them by key. Its dump() writes
 * no whitespace and throws on invalid UTF-8, so names that come from the host must be converted
 * before they are placed in a document.
 */
#include "shim/vm/launch/request_bodies.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shared-types/unicode.hpp"

namespace kelvo::shim::vm::launch {

namespace {

using Json = nlohmann::ordered_json;

// A limit pair of (0, 0) sends no limiter at all.
std::optional<RateLimiterConfig> limiter_for(const DriveRateLimit& limit) {
  // Both halves must be zero: (0, 5) still gives a limiter.
  if (limit.bandwidth == 0 && limit.ops == 0) return std::nullopt;
  return limit.to_config();
}

// Sets `key` to the limiter, if there is one.
void add_limiter(Json& document, std::string_view key, const DriveRateLimit& limit) {
  // Without a limiter the key is left out altogether, not sent as null.
  if (const auto limiter = limiter_for(limit)) document[std::string(key)] = rate_limiter_json(*limiter);
}

}  // namespace

std::string boot_source_body(std::string_view kernel_file_name) {
  return Json{{"kernel_image_path", kernel_file_name}, {"boot_args", kBootArgs}}.dump();
}

std::string machine_config_body(const MachineSize& size) {
  return Json{{"vcpu_count", size.vcpu_count}, {"mem_size_mib", size.mem_size_mib}}.dump();
}

std::string metrics_body() {
  return Json{{"metrics_path", kMetricsFifoName}}.dump();
}

DriveConfig rootfs_drive(const VmLaunchConfig& config) {
  // The boot arguments mount /dev/vda as root and name vdb as the overlay, so these two drives
  // must keep their roles.
  return DriveConfig{"rootfs",          std::string(kRootfsName), false, true, limiter_for(config.rootfs_rate_limit),
                     CacheType::Unsafe, config.rootfs_dmb_mib};
}

DriveConfig overlay_drive(const VmLaunchConfig& config) {
  // No limiter is ever given here; the configured drive limit applies to the root file system
  // alone.
  return DriveConfig{"overlay",         std::string(kOverlayImageName), false, false, std::nullopt,
                     CacheType::Unsafe, config.overlay_dmb_mib};
}

std::string vsock_body(const VmLaunchConfig& config) {
  return Json{{"guest_cid", kGuestCid}, {"uds_path", kVsockName}, {"dmb_size_mib", config.vsock_dmb_mib}}.dump();
}

std::string network_interface_body(const NetworkAttachment& network, const VmLaunchConfig& config) {
  // Lists of pairs that begin with a string become a JSON object. The device name goes through
  // lossy_utf8, since dump() would throw on bytes that are not UTF-8.
  Json document = {{"iface_id", "eth0"},
                   {"host_dev_name", shared_types::lossy_utf8(network.host_dev_name)},
                   {"guest_mac", mac_text(network.guest_mac)},
                   {"dmb_size_mib", config.net_dmb_mib}};
  // The two directions are independent, so a body may carry both limiters, one or none.
  add_limiter(document, "rx_rate_limiter", config.rx_rate_limit);
  add_limiter(document, "tx_rate_limiter", config.tx_rate_limit);
  return document.dump();
}

std::string enclave_body(const VmLaunchConfig& config) {
  // direct_mode and hotplug_mode are the same for every VM. cpu_overcommit is the flag that also
  // decides whether enclave_vcpu_count rounds.
  return Json{{"debug_mode", config.debug},
              {"direct_mode", false},
              {"hotplug_mode", true},
              {"cpu_overcommit", config.cpu_overcommit},
              {"cpu_accounting", config.cpu_accounting}}
      .dump();
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
  // Each byte is padded to two lower-case digits, so 10 is written as "0a".
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace kelvo::shim::vm::launch
