#pragma once

#include "platform/async/asio.hpp"
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::vm::launch {

// Creates the metrics FIFO in the jail root, names it to the monitor and
// starts its reader, which runs until the backend's token is cancelled. A
// failure only costs the device throttling report: it is logged, not returned.
platform::Awaitable<void> start_metrics_reader(GlowspindleVm& vm);

}  // namespace kelvo::shim::vm::launch
