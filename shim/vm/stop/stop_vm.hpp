#pragma once

#include <expected>

#include "platform/async/asio.hpp"
#include "shim/vm/cleanup_error.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch_state.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm::stop {

// Ends the VM's helper tasks, kills the VM monitor, waits for it and removes
// its jail and data directory.
platform::Awaitable<std::expected<void, CleanupError>> stop_vm(const VmServices& services, const VmJail& jail,
                                                               LaunchState& launch);

}  // namespace kelvo::shim::vm::stop
