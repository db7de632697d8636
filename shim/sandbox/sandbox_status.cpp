/*
 * Answers a status query from three sources read one after the other: the guest-dead signal, the
 * VM backend and the life-cycle state. The same call also acts: when it finds the sandbox ended,
 * it releases those waiting for the stop.
 */
#include "shim/sandbox/sandbox_status.hpp"

#include <unistd.h>

#include "platform/log/logger.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace sandbox_v1 = containerd::runtime::sandbox::v1;

constexpr std::string_view kReady = "SANDBOX_READY";
constexpr std::string_view kNotReady = "SANDBOX_NOTREADY";

std::uint32_t status_pid(KelvoSandboxShim& shim) {
  if (auto backend = shim.vm.backend->try_lock()) {
    if (auto vm = (**backend)->process()) return vm->pid;
  }
  // Also reached when the lock was free but the backend holds no VM process, as before the start.
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace

platform::Awaitable<SandboxResult<sandbox_v1::SandboxStatusResponse>> sandbox_status(
    KelvoSandboxShim& shim, sandbox_v1::SandboxStatusRequest request) {
  if (auto mismatch = check_sandbox_id(shim.sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  const bool guest_dead = shim.signals.guest_dead.is_cancelled();
  bool has_process = false;
  // A dead guest settles the answer, so the backend lock is not waited for.
  if (!guest_dead) {
    auto backend = co_await shim.vm.backend->lock();
    has_process = (*backend)->has_process();
  }

  std::optional<google::protobuf::Timestamp> started_at;
  {
    // The backend lock is already released here. A start takes the backend lock while it holds the
    // state lock, so nesting the two the other way round could deadlock.
    auto state = co_await shim.state->lock();
    started_at = state->started_at();  // only Running and Stopped have one
  }
  // Before the start there is no VM process yet, and that is no exit: only a
  // dead guest or a started sandbox without its VM releases WaitSandbox.
  if (guest_dead || (!has_process && started_at)) shim.signals.sandbox_stopped.cancel();

  const std::string_view state_text = !guest_dead && has_process ? kReady : kNotReady;
  platform::log::info(kShimLogTarget, "SandboxStatus: id={}, state={}", request.sandbox_id(), state_text);

  sandbox_v1::SandboxStatusResponse response;
  response.set_sandbox_id(request.sandbox_id());
  response.set_pid(status_pid(shim));
  response.set_state(std::string(state_text));
  // Carries the start time, not the time of creation, and stays unset before the start.
  if (started_at) *response.mutable_created_at() = *started_at;
  co_return response;
}

}  // namespace kelvo::shim::sandbox
