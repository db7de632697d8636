#pragma once

#include <filesystem>

#include "deviceplugin/v1beta1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::device_plugin {

// What the plugin registers: the API version, its socket's file name (kubelet
// looks for it in its own directory), the resource name and its options.
v1beta1::RegisterRequest registration_request();

// One registration attempt: Register on kubelet's v1beta1.Registration service
// over a fresh connection to `kubelet_socket`, with no deadline. The error
// names the step: "connect to kubelet registration socket" or "kubelet Register RPC".
platform::Awaitable<platform::Result<void>> register_once(std::filesystem::path kubelet_socket,
                                                          platform::async::BlockingPool& pool);

}  // namespace kelvo::cri_proxy::device_plugin
