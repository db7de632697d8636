#pragma once

#include <memory>

#include "shim/delete/network_cleanup.hpp"
#include "shim/sandbox/host_networking.hpp"

namespace kelvo::shim::sandbox {

// The host networking of this build: the set-up and the link look-up are
// real; connection limits are not available yet, and the clean-up is the
// one `delete` runs.
std::shared_ptr<HostNetworking> pod_host_networking(std::shared_ptr<NetworkCleanup> cleanup);

}  // namespace kelvo::shim::sandbox
