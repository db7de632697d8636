#pragma once

#include <cstdint>

#include "cri-proxy/device_plugin/environment.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace kelvo::cri_proxy::device_plugin {

// The device plugin for the life of the proxy: unless the enclave driver's
// slot budget attribute is missing at start (then it ends at once), runs
// registration cycles one after another, pausing kCycleRetryPause after a
// failed one, until `shutdown` is cancelled. `target_slots` is the runtime
// configuration's pcie_slots.
//
// It ends by itself once `shutdown` is cancelled, after its server has
// stopped; cancelling the task that awaits it only stops that wait.
platform::Awaitable<void> supervise(std::uint64_t target_slots, platform::async::CancellationToken shutdown,
                                    Environment environment);

}  // namespace kelvo::cri_proxy::device_plugin
