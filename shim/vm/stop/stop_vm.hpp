#pragma once

#include <expected>

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::vm::stop {

// Kills the VM monitor, waits for it and removes its jail and data directory.
platform::Awaitable<std::expected<void, CleanupError>> stop_vm(GlowspindleVm& vm);

}  // namespace kelvo::shim::vm::stop
