#pragma once

#include <chrono>
#include <string_view>

// The device plugin's fixed names, paths and periods.
namespace kelvo::cri_proxy::device_plugin {

// The extended resource kubelet counts: our vendor domain and the slot device's name.
inline constexpr std::string_view kResourceName = "kelvo-sandbox.io/kelvo-sandbox";
inline constexpr std::string_view kApiVersion = "v1beta1";

// kubelet's directory for plugin sockets, and the sockets in it.
inline constexpr std::string_view kDevicePluginDir = "/var/lib/kubelet/device-plugins";
inline constexpr std::string_view kPluginSocketName = "kelvo-sandbox.sock";
inline constexpr std::string_view kKubeletSocketName = "kubelet.sock";

// The registration channel's target; never dialled, the channel is built on
// a connection to kubelet's socket.
inline constexpr std::string_view kRegistrationUri = "http://[::1]:50051";

// How often the plugin socket is looked for: its loss means kubelet restarted.
inline constexpr std::chrono::seconds kSocketCheckPeriod{5};
// The pause after a failed cycle.
inline constexpr std::chrono::seconds kCycleRetryPause{5};
// How long the server lets open calls run once it stops; kubelet holds
// ListAndWatch open for good, so the rest are cancelled.
inline constexpr std::chrono::milliseconds kServerStopGrace{500};

}  // namespace kelvo::cri_proxy::device_plugin
