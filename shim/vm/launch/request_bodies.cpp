#include "shim/vm/launch/request_bodies.hpp"

#include <fmt/format.h>

#include "shared-types/unicode.hpp"
#include "shim/vm/json_writer.hpp"

namespace kelvo::shim::vm::glowspindle {

namespace {

// A limit pair of (0, 0) sends no limiter at all.
std::optional<RateLimiterConfig> limiter_for(const DriveRateLimit& limit) {
  if (limit.bandwidth == 0 && limit.ops == 0) return std::nullopt;
  return limit.to_config();
}

void write_bucket(JsonObjectWriter& parent, std::string_view key, const std::optional<TokenBucketConfig>& bucket) {
  if (!bucket) return;
  auto writer = parent.object(key);
  writer.u64("size", bucket->size);
  writer.u64("refill_time", bucket->refill_time);
  writer.finish();
}

void write_limiter(JsonObjectWriter& parent, std::string_view key, const DriveRateLimit& limit) {
  const auto limiter = limiter_for(limit);
  if (!limiter) return;
  auto writer = parent.object(key);
  write_bucket(writer, "bandwidth", limiter->bandwidth);
  write_bucket(writer, "ops", limiter->ops);
  writer.finish();
}

}  // namespace

std::string boot_source_body(std::string_view kernel_file_name) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.string("kernel_image_path", kernel_file_name);
  writer.string("boot_args", kBootArgs);
  writer.finish();
  return out;
}

std::string machine_config_body(const MachineSize& size) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.u32("vcpu_count", size.vcpu_count);
  writer.u32("mem_size_mib", size.mem_size_mib);
  writer.finish();
  return out;
}

std::string metrics_body() {
  std::string out;
  JsonObjectWriter writer(out);
  writer.string("metrics_path", kMetricsFifoName);
  writer.finish();
  return out;
}

DriveConfig rootfs_drive(const VmLaunchConfig& config) {
  return DriveConfig{"rootfs",          std::string(kRootfsName), false, true, limiter_for(config.rootfs_rate_limit),
                     CacheType::Unsafe, config.rootfs_dmb_mib};
}

DriveConfig overlay_drive(const VmLaunchConfig& config) {
  return DriveConfig{"overlay",         std::string(kOverlayImageName), false, false, std::nullopt,
                     CacheType::Unsafe, config.overlay_dmb_mib};
}

std::string vsock_body(const VmLaunchConfig& config) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.u32("guest_cid", kGuestCid);
  writer.string("uds_path", kVsockName);
  writer.u32("dmb_size_mib", config.vsock_dmb_mib);
  writer.finish();
  return out;
}

std::string network_interface_body(const NetworkAttachment& network, const VmLaunchConfig& config) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.string("iface_id", "eth0");
  writer.string("host_dev_name", shared_types::lossy_utf8(network.host_dev_name));
  writer.string("guest_mac", mac_text(network.guest_mac));
  writer.u32("dmb_size_mib", config.net_dmb_mib);
  write_limiter(writer, "rx_rate_limiter", config.rx_rate_limit);
  write_limiter(writer, "tx_rate_limiter", config.tx_rate_limit);
  writer.finish();
  return out;
}

std::string enclave_body(const VmLaunchConfig& config) {
  std::string out;
  JsonObjectWriter writer(out);
  writer.boolean("debug_mode", config.debug);
  writer.boolean("direct_mode", false);
  writer.boolean("hotplug_mode", true);
  writer.boolean("cpu_overcommit", config.cpu_overcommit);
  writer.boolean("cpu_accounting", config.cpu_accounting);
  writer.finish();
  return out;
}

std::string mac_text(const std::array<std::uint8_t, 6>& mac) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

}  // namespace kelvo::shim::vm::glowspindle
