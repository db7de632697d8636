#pragma once

#include <chrono>
#include <string>

#include "cri-proxy/forward/proxy_state.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::cri_proxy::forward {

// How long the shim may take to reclaim a removed container's resources.
inline constexpr std::chrono::seconds kGuestReclaimTimeout{35};

// Has the shim of `sandbox_id` reclaim what container `container_id` held
// inside the VM, over a connection of its own. Its outcome shows only in the
// log: it cannot fail its caller.
platform::Awaitable<void> reclaim_guest_resources(ProxyState& state, std::string sandbox_id,
                                                  std::string container_id);

}  // namespace kelvo::cri_proxy::forward
