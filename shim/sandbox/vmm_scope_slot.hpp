#pragma once

#include <cstdint>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"

// The shim object's VMM scope slot: filled when the VM monitor is placed in
// its systemd scope, emptied when that scope is stopped.
namespace kelvo::shim::sandbox {

// Places the VM monitor `pid` in the scope that the pod's cgroup parent
// allows, and keeps the unit (or none) in the slot. A pod configuration
// without a Linux section leaves the slot as it is.
platform::Awaitable<void> place_vmm_in_scope(KelvoSandboxShim& shim, const runtime::v1::PodSandboxConfig& config,
                                             std::uint32_t pid);

// Takes the unit out of the slot and stops it; nothing when the slot is empty.
platform::Awaitable<void> stop_vmm_scope(KelvoSandboxShim& shim);

}  // namespace kelvo::shim::sandbox
