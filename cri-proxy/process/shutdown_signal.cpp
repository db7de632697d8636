/*
 * Both ways out of the wait end in the same cancel, so a failed registration stops whatever
 * watches the token just as a signal does. The flag in the shared outcome tells the two apart.
 */
#include "cri-proxy/process/shutdown_signal.hpp"

#include <signal.h>

#include <vector>

#include "cri-proxy/process/log_target.hpp"
#include "platform/async/signal.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::process {

namespace log = platform::log;

platform::Awaitable<void> shutdown_signal(platform::async::CancellationToken shutdown,
                                          std::shared_ptr<SignalOutcome> outcome) {
  std::vector<int> signals{SIGTERM, SIGINT};
  const auto signal = co_await platform::async::wait_for_signal(std::move(signals));
  if (!signal) {
    // The system's error alone, without the handler it was installing.
    const platform::Error& cause = signal.error().cause() != nullptr ? *signal.error().cause() : signal.error();
    log::error(kLogTarget, "failed to register signal handler: {}", cause.to_string());
    // Set before the cancel below, so that a task woken by the token already finds the flag.
    outcome->registration_failed = true;
  } else {
    log::info(kLogTarget, "cri-proxy received {}", *signal == SIGTERM ? "SIGTERM" : "SIGINT");
  }
  shutdown.cancel();
}

}  // namespace kelvo::cri_proxy::process
