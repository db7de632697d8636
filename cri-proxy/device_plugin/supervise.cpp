#include "cri-proxy/device_plugin/supervise.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include "config/enclave_driver.hpp"
#include "cri-proxy/device_plugin/cycle.hpp"
#include "cri-proxy/device_plugin/log_target.hpp"
#include "cri-proxy/device_plugin/names.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::device_plugin {

namespace {

namespace asio = boost::asio;
using platform::Awaitable;

Awaitable<void> cycle_until_shutdown(std::uint64_t target_slots, platform::async::CancellationToken shutdown,
                                     Environment environment) {
  while (!shutdown.is_cancelled()) {
    auto cycle = co_await run(target_slots, shutdown, environment);
    if (cycle) continue;
    platform::log::error(kDevicePluginLogTarget, "device plugin cycle failed: {}; retrying", cycle.error().to_string());
    const bool paused = co_await platform::async::until_cancelled(shutdown, environment.clock->sleep(kCycleRetryPause));
    if (!paused) co_return;
  }
}

}  // namespace

Awaitable<void> supervise(std::uint64_t target_slots, platform::async::CancellationToken shutdown,
                          Environment environment) {
  // Looked at once: a driver loaded later is not noticed.
  const auto budget_attribute = environment.paths(config::enclave_driver::kPcieSlotsPath);
  struct stat status {};
  if (::stat(budget_attribute.c_str(), &status) != 0) {
    platform::log::info(kDevicePluginLogTarget, "enclave slot attribute {} not present; not advertising {}",
                        budget_attribute.string(), kResourceName);
    co_return;
  }
  // The cycles run as a task that only `shutdown` ends, so that a cycle
  // always stops its server and says so.
  auto cycles = [=]() -> Awaitable<void> { co_await cycle_until_shutdown(target_slots, shutdown, environment); };
  auto task = platform::async::spawn(co_await asio::this_coro::executor, platform::async::CancellationToken(),
                                     "device plugin cycles", std::move(cycles));
  co_await task.join();
}

}  // namespace kelvo::cri_proxy::device_plugin
