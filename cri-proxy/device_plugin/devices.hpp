#pragma once

#include <cstdint>
#include <vector>

#include "deviceplugin/v1beta1/api.pb.h"

namespace kelvo::cri_proxy::device_plugin {

// One healthy slot device per advertised slot, "kelvo-sandbox-0" upward, without topology.
std::vector<v1beta1::Device> build_devices(std::uint64_t count);

// What the plugin tells kubelet about itself: no PreStartContainer needed,
// no preferred allocation offered.
v1beta1::DevicePluginOptions plugin_options();

}  // namespace kelvo::cri_proxy::device_plugin
