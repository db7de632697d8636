/*
 * Builds the messages that describe the plugin to kubelet. The device IDs depend on the count
 * alone, so cycles with the same count advertise the same devices.
 */
#include "cri-proxy/device_plugin/devices.hpp"

#include <string>

namespace kelvo::cri_proxy::device_plugin {

namespace {

constexpr std::string_view kDeviceIdPrefix = "kelvo-sandbox-";
// kubelet compares the health text exactly; a device with another text is not counted as
// allocatable.
constexpr std::string_view kHealthy = "Healthy";

}  // namespace

std::vector<v1beta1::Device> build_devices(std::uint64_t count) {
  std::vector<v1beta1::Device> devices;
  devices.reserve(count);
  // A count of 3 gives the suffixes 0 to 2, and 0 gives an empty list.
  for (std::uint64_t index = 0; index < count; ++index) {
    auto& device = devices.emplace_back();
    device.set_id(std::string(kDeviceIdPrefix) + std::to_string(index));
    device.set_health(std::string(kHealthy));
  }
  return devices;
}

v1beta1::DevicePluginOptions plugin_options() {
  v1beta1::DevicePluginOptions options;
  options.set_pre_start_required(false);
  options.set_get_preferred_allocation_available(false);
  return options;
}

}  // namespace kelvo::cri_proxy::device_plugin
