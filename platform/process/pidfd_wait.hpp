#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::process {

// Completes once the process behind `pidfd` has ended. The reactor reports a
// pidfd's readiness once, by edge: an exit whose edge another io thread took
// before the wait was queued would never be seen, so readiness is also
// re-checked every second. Cancellation throws operation_aborted.
Awaitable<void> wait_for_exit(boost::asio::posix::stream_descriptor& pidfd);

}  // namespace kelvo::platform::process
