#pragma once

#include <string_view>

namespace kelvo::cri_proxy::device_plugin {

// The device plugin and its supervision.
inline constexpr std::string_view kDevicePluginLogTarget = "kelvo_sandbox_cri_proxy::device_plugin";

}  // namespace kelvo::cri_proxy::device_plugin
