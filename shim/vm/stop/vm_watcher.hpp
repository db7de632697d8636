#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/fs/unique_fd.hpp"

// Turns the exit of the VM monitor process into the cancellation of a token,
// without polling: a pidfd becomes readable when its process ends.
namespace kelvo::shim::vm::stop {

// Starts a detached watch of `pid` on `executor` that cancels `guest_dead`
// when the process exits. A process already gone cancels it at once; a pidfd
// that cannot be opened only logs, and the sandbox runs without the watch.
void spawn(const boost::asio::any_io_executor& executor, std::uint32_t pid,
           platform::async::CancellationToken guest_dead);

// The watch itself: waits until `pidfd` (of `pid`) is readable, then cancels
// `guest_dead`. Closes the pidfd when it ends.
platform::Awaitable<void> watch_vm_process(platform::async::CancellationToken guest_dead, platform::fs::UniqueFd pidfd,
                                           std::uint32_t pid);

}  // namespace kelvo::shim::vm::stop
