/*
 * Splits the end of the sandbox in two. The ShutdownSandbox call only raises the exit request. The
 * teardown comes later, when teardown_at_exit takes what is still set up out of the shared state
 * and releases it.
 */
#include "shim/sandbox/shutdown_sandbox.hpp"

#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"
#include "shim/sandbox/teardown.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;

// What the end of the shim tears down, and the running record's port forwarding.
struct TakenAtExit {
  FailedStart left;
  std::shared_ptr<portforward::PortForward> port_forward;
};

// Moves everything out under the lock and returns, so the slow teardown runs with the lock free. A
// sandbox that was never started, or is already stopped, yields an empty result.
Awaitable<TakenAtExit> take_for_exit(KelvoSandboxShim& shim) {
  auto state = co_await shim.state->lock();
  TakenAtExit taken;
  if (auto* created = std::get_if<Created>(&*state); created != nullptr && created->failed_start) {
    // The exchange clears the record in the state, so no other call can tear the same start down
    // again.
    taken.left = std::move(*std::exchange(created->failed_start, std::nullopt));
  } else if (auto record = state->take_running(); record && *record) {
    taken.left.network = std::move((*record)->network);
    taken.left.task = (*record)->task;
    // Released after the lock: its rule removals wait for child processes.
    taken.port_forward = std::move((*record)->port_forward);
  }
  co_return taken;
}

}  // namespace

SandboxResult<sandbox_api::ShutdownSandboxResponse> shutdown_sandbox(
    KelvoSandboxShim& shim, const sandbox_api::ShutdownSandboxRequest& request) {
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    return std::unexpected(std::move(*mismatch));
  }
  platform::log::info(kShimLogTarget, "ShutdownSandbox");
  shim.signals.shutdown.cancel();
  return sandbox_api::ShutdownSandboxResponse();
}

Awaitable<void> teardown_at_exit(std::shared_ptr<KelvoSandboxShim> shim) {
  auto taken = co_await take_for_exit(*shim);
  // Port forwarding goes first, while the network it belongs to has not yet been handed to the
  // teardown.
  if (taken.port_forward) co_await std::move(*taken.port_forward).release();
  co_await teardown(shim, std::move(taken.left));
}

}  // namespace kelvo::shim::sandbox
