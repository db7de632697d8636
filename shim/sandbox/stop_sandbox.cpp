#include "shim/sandbox/stop_sandbox.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/async/shielded.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"
#include "shim/sandbox/teardown.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;

// What a stop found in the state.
enum class Found { NotRunning, AlreadyStopped, ToTearDown };

struct Taken {
  Found found = Found::NotRunning;
  std::optional<Running> running;   // a running sandbox's record
  std::optional<FailedStart> left;  // what it tears down
};

// Under the sandbox-state lock: a running record or a failed start's left-overs
// are taken out and the state becomes Stopped.
Awaitable<Taken> take_for_stop(KelvoSandboxShim& shim) {
  auto state = co_await shim.state->lock();
  Taken taken;
  if (std::holds_alternative<Stopped>(*state)) {
    taken.found = Found::AlreadyStopped;
    co_return taken;
  }
  if (auto* created = std::get_if<Created>(&*state); created != nullptr && created->failed_start) {
    taken.left = std::move(*created->failed_start);
    state->emplace<Stopped>();
  } else if (auto record = state->take_running(); record && *record) {
    taken.left = FailedStart{std::move((*record)->network), (*record)->task};
    taken.running = std::move(*record);
  } else {
    co_return taken;
  }
  shim.signals.end.mark_stopping();
  taken.found = Found::ToTearDown;
  co_return taken;
}

// Teardown, the end signal and the grace task; the running record goes last,
// once the port forwarding it holds is released.
Awaitable<bool> finish_stop(std::shared_ptr<KelvoSandboxShim> shim, Taken taken) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // What the teardown could not remove stays recorded in the state directory
  // for `delete`; the shim serves on through the grace period.
  co_await teardown_while_serving(shim, std::move(*taken.left), network::PodInterface::Delete);
  shim->signals.sandbox_stopped.cancel();
  arm_stop_grace_period(shim, executor);
  if (taken.running && taken.running->port_forward) co_await std::move(*taken.running->port_forward).release();
  taken.running.reset();
  co_return true;
}

}  // namespace

void arm_stop_grace_period(const std::shared_ptr<KelvoSandboxShim>& shim,
                           const boost::asio::any_io_executor& executor) {
  auto grace = [shutdown = shim->signals.shutdown, clock = shim->services.clock]() -> Awaitable<void> {
    const bool expired = co_await platform::async::until_cancelled(shutdown, clock->sleep(kStopGracePeriod));
    if (!expired) co_return;
    log::info(kShimLogTarget, "StopSandbox: grace period expired, signalling exit");
    shutdown.cancel();
  };
  platform::async::spawn(executor, shim->signals.shutdown, "stop grace period", std::move(grace));
}

Awaitable<SandboxResult<sandbox_api::StopSandboxResponse>> stop_sandbox(std::shared_ptr<KelvoSandboxShim> shim,
                                                                        sandbox_api::StopSandboxRequest request) {
  if (auto mismatch = check_sandbox_id(shim->sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  log::info(kShimLogTarget, "StopSandbox: id={}", request.sandbox_id());
  auto taken = co_await take_for_stop(*shim);
  switch (taken.found) {
    case Found::NotRunning:
      co_return std::unexpected(SandboxError::other("sandbox not running"));
    case Found::AlreadyStopped:
      // The first stop's grace period, or ShutdownSandbox, ends the shim: a
      // containerd restarted since that stop stops again before it shuts the
      // sandbox down, and needs the shim to answer that ShutdownSandbox.
      log::info(kShimLogTarget, "StopSandbox: already stopped");
      co_return sandbox_api::StopSandboxResponse();
    case Found::ToTearDown:
      break;
  }
  // A caller that gives up (its own timeout) leaves the stop to run to its end.
  auto work = [shim, taken = std::move(taken)]() mutable { return finish_stop(shim, std::move(taken)); };
  const auto executor = co_await boost::asio::this_coro::executor;
  co_await platform::async::run_shielded(executor, "StopSandbox", std::move(work));
  co_return sandbox_api::StopSandboxResponse();
}

}  // namespace kelvo::shim::sandbox
