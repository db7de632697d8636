#pragma once

#include <memory>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/vm/jail_paths.hpp"

namespace kelvo::shim::vm::launch {

// Creates the metrics FIFO in the jail root, names it to the monitor and
// starts its reader, which runs until `token` is cancelled. A
// failure only costs the device throttling report: it is logged, not returned.
platform::Awaitable<void> start_metrics_reader(const VmJail& jail, std::shared_ptr<throttle::ThrottleRegistry> throttle,
                                               platform::async::CancellationToken token);

}  // namespace kelvo::shim::vm::launch
