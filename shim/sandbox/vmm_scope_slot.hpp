#pragma once

#include <cstdint>

#include "cri/runtime/v1/api.pb.h"
#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/sandbox/sandbox_vm.hpp"
#include "shim/vm/vm_services.hpp"

// The sandbox's VMM scope slot: filled when the VM monitor is placed in its
// systemd scope, emptied when that scope is stopped.
namespace kelvo::shim::sandbox {

// Places the VM monitor `pid` of the sandbox `sandbox_id` in the scope that
// the pod's cgroup parent allows, and keeps the unit (or none) in `slot`. A
// pod configuration without a Linux section leaves the slot as it is.
platform::Awaitable<void> place_vmm_in_scope(const vm::VmServices& services, const shared_types::SandboxId& sandbox_id,
                                             VmmScopeSlot& slot, const runtime::v1::PodSandboxConfig& config,
                                             std::uint32_t pid);

// Takes the unit out of `slot` and stops it; nothing when the slot is empty.
platform::Awaitable<void> stop_vmm_scope(platform::async::BlockingPool& pool, VmmScopeSlot& slot);

}  // namespace kelvo::shim::sandbox
