#pragma once

#include <cstdint>

#include "cri-proxy/device_plugin/environment.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/error/error.hpp"

namespace kelvo::cri_proxy::device_plugin {

// One registration cycle: sizes the slot budget, waits for kubelet, binds the
// plugin socket (mode 0600), serves the slot devices on it, registers with
// kubelet and then watches the socket. Success means "start the next cycle
// now": kubelet restarted (the socket went away) or `shutdown` was
// cancelled. An error is a failed cycle. The server is stopped and awaited
// before this returns, whichever way.
platform::Awaitable<platform::Result<void>> run(std::uint64_t target_slots, platform::async::CancellationToken shutdown,
                                                Environment environment);

}  // namespace kelvo::cri_proxy::device_plugin
