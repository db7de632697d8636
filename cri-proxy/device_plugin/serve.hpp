#pragma once

#include <vector>

#include "deviceplugin/v1beta1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/error/error.hpp"
#include "platform/socket/listening_socket.hpp"

namespace kelvo::cri_proxy::device_plugin {

// Serves kubelet's DevicePlugin service over `devices` on every connection
// accepted from `listener` until `stop` is cancelled; then stops accepting,
// gives open calls kServerStopGrace to end and cancels the rest. The error is
// a server that could not start or a failed accept. Run it as a task of its own that nothing
// cancels: `stop` is how it ends.
platform::Awaitable<platform::Result<void>> serve(platform::socket::Acceptor listener,
                                                  std::vector<v1beta1::Device> devices,
                                                  platform::async::CancellationToken stop,
                                                  platform::async::BlockingPool& pool);

}  // namespace kelvo::cri_proxy::device_plugin
