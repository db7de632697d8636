#pragma once

#include <expected>

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"
#include "shim/vm/launch_state.hpp"

namespace kelvo::shim::vm::launch {

// Builds the jail, starts the VM monitor through the jail launcher and
// configures and boots the VM. The caller holds the backend lock.
platform::Awaitable<std::expected<VmHandle, VmError>> start_vm(const GlowspindleVm& vm, LaunchState& launch,
                                                               VmLaunchConfig config);

}  // namespace kelvo::shim::vm::launch
