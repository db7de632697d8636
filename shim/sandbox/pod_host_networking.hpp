#pragma once

#include <memory>

#include "shim/network/network_cleanup.hpp"
#include "shim/sandbox/host_networking.hpp"

namespace kelvo::shim::sandbox {

// The host's networking of a pod: the set-up in its namespace, the link
// look-up, connection limits, and the clean-up `delete` also runs.
std::shared_ptr<HostNetworking> pod_host_networking(std::shared_ptr<network::NetworkCleanup> cleanup);

}  // namespace kelvo::shim::sandbox
