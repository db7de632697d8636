#pragma once

#include <atomic>
#include <memory>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace kelvo::cri_proxy::process {

// Whether the proxy was stopped by a failure rather than by a signal.
struct SignalOutcome {
  std::atomic<bool> registration_failed{false};
};

// The signal task: waits for the first SIGTERM or SIGINT, logs it and
// cancels `shutdown`. When a handler cannot be installed it logs that, marks
// `outcome` and cancels `shutdown` at once.
platform::Awaitable<void> shutdown_signal(platform::async::CancellationToken shutdown,
                                          std::shared_ptr<SignalOutcome> outcome);

}  // namespace kelvo::cri_proxy::process
