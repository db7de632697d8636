/*
 * Carries a cycle through as one coroutine whose steps depend on their order: budget, kubelet's
 * readiness, listener, server task, registration, watch. Two cancellation tokens steer it. The
 * caller's `shutdown` cuts the waits short, and its child `stop` ends the server, either along
 * with `shutdown` or alone when the cycle is over. Shutdown and a vanished socket both come out as
 * success, and errors get the failing step added as context on their way up.
 */
#include "cri-proxy/device_plugin/cycle.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/enclave_driver.hpp"
#include "config/sysfs.hpp"
#include "cri-proxy/device_plugin/devices.hpp"
#include "cri-proxy/device_plugin/kubelet_socket.hpp"
#include "cri-proxy/device_plugin/log_target.hpp"
#include "cri-proxy/device_plugin/names.hpp"
#include "cri-proxy/device_plugin/registration.hpp"
#include "cri-proxy/device_plugin/retry_policy.hpp"
#include "cri-proxy/device_plugin/serve.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::device_plugin {

namespace {

namespace asio = boost::asio;
using platform::Awaitable;
using platform::Error;
using platform::Result;

// The slots to advertise: the budget grown towards the target (capped by the
// driver's ceiling when it tells one), never more than the target.
Result<std::uint64_t> size_budget(std::uint64_t target, const shared_types::HostPaths& paths) {
  const auto ceiling = config::read_sysfs_u64(paths(config::enclave_driver::kPcieSlotsTotalPath));
  // Without a readable ceiling the full target is asked for. With a target of 64 and a ceiling of
  // 32, 32 are asked for.
  const std::uint64_t wanted = ceiling ? std::min(target, *ceiling) : target;
  auto budget = config::enclave_driver::grow_pcie_slots(paths(config::enclave_driver::kPcieSlotsPath), wanted);
  if (!budget) return std::unexpected(std::move(budget.error()).with_context("pre-grow kelvo slot budget"));
  // The budget can differ from what was asked for: with a target of 8, a budget of 32 still
  // advertises 8, and a budget of 6 advertises 6.
  return std::min(target, *budget);
}

// Takes its arguments by value, so they live in the coroutine frame for as long as the retries,
// whose lambda refers to them.
Awaitable<Result<void>> wait_for_kubelet(std::filesystem::path kubelet_socket, Environment environment) {
  auto attempt = [&]() -> Awaitable<Result<void>> {
    // The connection is closed again at once; that it could be made is the proof that kubelet is
    // listening.
    auto connection = co_await connect_kubelet(kubelet_socket, *environment.pool);
    if (!connection) {
      co_return std::unexpected(std::move(connection.error()).with_context("connect to " + kubelet_socket.string()));
    }
    co_return Result<void>{};
  };
  auto before_wait = [](const Error& error, RetryPolicy::Duration wait) {
    platform::log::debug(kDevicePluginLogTarget, "kubelet not ready: {}; retrying in {}", error.to_string(),
                         platform::duration_text(wait));
  };
  co_return co_await retry(kKubeletReadiness, *environment.clock, attempt, before_wait);
}

// Retries the whole attempt, including a fresh connection, under the kRegistration policy. The
// error of the last attempt is what the caller gets.
Awaitable<Result<void>> register_with_retries(std::filesystem::path kubelet_socket, Environment environment) {
  auto attempt = [&]() -> Awaitable<Result<void>> { return register_once(kubelet_socket, *environment.pool); };
  auto before_wait = [](const Error& error, RetryPolicy::Duration wait) {
    platform::log::warn(kDevicePluginLogTarget, "kubelet register failed: {}, retrying in {}", error.to_string(),
                        platform::duration_text(wait));
  };
  co_return co_await retry(kRegistration, *environment.clock, attempt, before_wait);
}

// Completes once the plugin socket is found missing, looking every kSocketCheckPeriod.
Awaitable<void> until_socket_missing(std::filesystem::path plugin_socket, Environment environment) {
  for (;;) {
    // Sleeps before it looks, so a lost socket is noticed up to about one period, 5 seconds, after
    // it went.
    co_await environment.clock->sleep(kSocketCheckPeriod);
    const bool present = co_await socket_present(plugin_socket, *environment.pool);
    if (!present) co_return;
  }
}

// Registers with the server running, then stays registered until the socket
// goes or shutdown comes.
Awaitable<Result<void>> register_and_watch(const std::filesystem::path& kubelet_socket,
                                           const std::filesystem::path& plugin_socket,
                                           const platform::async::CancellationToken& shutdown,
                                           const Environment& environment) {
  using namespace asio::experimental::awaitable_operators;
  // The first branch to finish cancels the other two, and the index tells which it was: 0
  // registration, 1 socket missing, 2 shutdown. A registration that ran out of retries also
  // finishes with index 0, as its error is a value and not an exception, so the result still has
  // to be examined.
  auto registering = co_await (register_with_retries(kubelet_socket, environment) ||
                               until_socket_missing(plugin_socket, environment) || shutdown.cancelled());
  if (registering.index() == 1) {
    platform::log::info(kDevicePluginLogTarget, "socket removed during registration (kubelet restart?); rebinding");
    co_return Result<void>{};
  }
  if (registering.index() == 2) co_return Result<void>{};
  if (auto& registered = std::get<0>(registering); !registered) {
    co_return std::unexpected(std::move(registered.error()).with_context("register with kubelet"));
  }

  platform::log::info(kDevicePluginLogTarget, "registered kelvo-sandbox device plugin with kubelet");
  // Nothing is sent to kubelet from here on. Either end of this wait is a success; the index only
  // picks the log line.
  auto watching = co_await (until_socket_missing(plugin_socket, environment) || shutdown.cancelled());
  if (watching.index() == 0) {
    platform::log::info(kDevicePluginLogTarget, "device plugin socket removed (kubelet restart?); re-registering");
  } else {
    platform::log::info(kDevicePluginLogTarget, "device plugin stopping");
  }
  co_return Result<void>{};
}

// Cancels the server's stop token when the cycle ends, also when the cycle
// itself is cut short.
class StopOnExit {
 public:
  explicit StopOnExit(platform::async::CancellationToken stop) : stop_(std::move(stop)) {}
  // A destructor runs on a normal return, on an exception and when the suspended coroutine is
  // destroyed, so the server is told to stop in each case.
  ~StopOnExit() { stop_.cancel(); }
  // The token's state is shared between its copies, so the end of a copied guard would stop the
  // server early.
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  platform::async::CancellationToken stop_;
};

}  // namespace

Awaitable<Result<void>> run(std::uint64_t target_slots, platform::async::CancellationToken shutdown,
                            Environment environment) {
  auto advertised = size_budget(target_slots, environment.paths);
  if (!advertised) co_return std::unexpected(std::move(advertised.error()));
  platform::log::info(kDevicePluginLogTarget, "advertising {} kelvo-sandbox slots (target={})", *advertised,
                      target_slots);

  const std::filesystem::path directory = environment.paths(kDevicePluginDir);
  const std::filesystem::path plugin_socket = directory / kPluginSocketName;
  const std::filesystem::path kubelet_socket = directory / kKubeletSocketName;

  // A shutdown that came before or during the sizing ends the cycle without contacting kubelet.
  if (shutdown.is_cancelled()) co_return Result<void>{};
  auto ready = co_await platform::async::until_cancelled(shutdown, wait_for_kubelet(kubelet_socket, environment));
  // The outer result is empty when shutdown cut the wait short, which is no failure. The inner one
  // holds the outcome of the retries.
  if (!ready) co_return Result<void>{};
  if (!*ready) co_return std::unexpected(std::move(ready->error()));

  // Binding a Unix socket fails while its path exists, so a leftover has to go first. Both steps
  // come after the wait because kubelet clears this directory when it starts and would take an
  // earlier socket with it.
  co_await remove_leftover(plugin_socket, *environment.pool);
  const auto executor = co_await asio::this_coro::executor;
  auto listener = platform::socket::create_listener(executor, plugin_socket.string());
  if (!listener) {
    co_return std::unexpected(
        Error::os(listener.error().code.value()).with_context("bind device plugin socket " + plugin_socket.string()));
  }

  // A child is cancelled together with `shutdown`, but cancelling it leaves `shutdown` alone, so
  // ending one cycle does not end the plugin.
  const platform::async::CancellationToken stop = shutdown.child();
  // The server task is ended through `stop` alone, so that it always gets to shut its server down.
  auto serving = [listener = std::move(*listener), devices = build_devices(*advertised), stop,
                  pool = environment.pool]() mutable -> Awaitable<void> {
    co_await serve(std::move(listener), std::move(devices), stop, *pool);
  };
  // Started before registration, because kubelet connects back to the plugin's socket once it has
  // accepted the Register call.
  auto server = platform::async::spawn(executor, platform::async::CancellationToken(), "device plugin server",
                                       std::move(serving));
  Result<void> outcome;
  {
    // The guard's scope has to close before the join below; otherwise the join would wait for a
    // server that nobody has told to stop.
    const StopOnExit stop_on_exit(stop);
    outcome = co_await register_and_watch(kubelet_socket, plugin_socket, shutdown, environment);
  }
  // Waits until the old server is done, so that the next cycle does not bind the same path while
  // it is still running.
  co_await server.join();
  co_return outcome;
}

}  // namespace kelvo::cri_proxy::device_plugin
