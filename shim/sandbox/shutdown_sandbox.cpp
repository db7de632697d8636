#include "shim/sandbox/shutdown_sandbox.hpp"

#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"
#include "shim/sandbox/teardown.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;

Awaitable<FailedStart> take_for_exit(KelvoSandboxShim& shim) {
  auto state = co_await shim.state->lock();
  FailedStart left;
  if (auto* created = std::get_if<Created>(&*state); created != nullptr && created->failed_start) {
    left = std::move(*std::exchange(created->failed_start, std::nullopt));
  } else if (auto record = state->take_running(); record && *record) {
    left.network = std::move((*record)->network);
    left.task = (*record)->task;
  }
  co_return left;
}

}  // namespace

SandboxResult<sandbox_api::ShutdownSandboxResponse> shutdown_sandbox(
    KelvoSandboxShim& shim, const sandbox_api::ShutdownSandboxRequest& request) {
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    return std::unexpected(std::move(*mismatch));
  }
  platform::log::info(kShimLogTarget, "ShutdownSandbox");
  shim.shutdown.cancel();
  return sandbox_api::ShutdownSandboxResponse();
}

Awaitable<void> teardown_at_exit(std::shared_ptr<KelvoSandboxShim> shim) {
  auto left = co_await take_for_exit(*shim);
  co_await teardown(shim, std::move(left));
}

}  // namespace kelvo::shim::sandbox
