#pragma once

#include <expected>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "shim/vm/glowspindle_vm.hpp"
#include "shim/vm/launch/enclave_budget.hpp"

namespace kelvo::shim::vm::launch {

// Configures the not yet started VM through the monitor's API, one call at a
// time in the monitor's fixed order, creating the overlay image and the
// metrics FIFO on the way, and starts the guest. Returns the size the VM
// booted with and its free hot-plug places. The metrics reader ends when
// `token` is cancelled.
platform::Awaitable<std::expected<EnclaveFit, VmError>> configure_and_boot(
    const GlowspindleVm& vm, const platform::async::CancellationToken& token, const VmLaunchConfig& config);

}  // namespace kelvo::shim::vm::launch
