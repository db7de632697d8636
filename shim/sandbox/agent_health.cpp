/*
 * Keeps the shim's connection to the guest agent usable: a loop sleeps, probes the task client
 * held in the shared sandbox state and, when the probe fails, connects again, applies the policy
 * and stores the new clients in that state. The state lock is held only to read or replace values,
 * not during a call to the agent. The state may therefore change between two locks, so each lock
 * is followed by a new check for Running. A failed reconnect, or a failed probe right after one,
 * cancels the guest-dead token and ends the loop.
 */
#include "shim/sandbox/agent_health.hpp"

#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "shim/agent/vsock_link.hpp"

namespace kelvo::shim::sandbox {

namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using platform::async::Clock;
using platform::async::Duration;
using platform::ttrpc::TtrpcError;

constexpr std::string_view kLogTarget = "kelvo_sandbox_shim::agent_health";

constexpr Duration kProbePause = 5s;
// Seven attempts of at most 10 s each, with six pauses of 5 s between them, let a reconnect go on
// for about 100 s before it gives up.
constexpr int kReconnectAttempts = 7;
constexpr Duration kReconnectPause = 5s;
// A VM monitor that accepts but never answers the handshake must not stall
// the monitor: each reconnect attempt gets this long.
constexpr Duration kReconnectAttemptLimit = 10s;
constexpr Duration kPolicyTimeout = 30s;
// Three probes of up to 15 s and two pauses of 2 s give a verdict within about 49 s, plus any wait
// for the state lock.
constexpr int kProbeAttempts = 3;
constexpr Duration kProbeRetryPause = 2s;
constexpr Duration kProbeLimit = 15s;
// Stands in for a container id while the sandbox has none. An error status in reply to it still
// shows that the agent answers.
constexpr std::string_view kNoContainerProbeId = "__health_check__";

Error not_running() { return Error("sandbox not in Running state"); }

// One probe: the task service's State call, answered at all within the limit.
Awaitable<Result<void>> probe(sandbox::SharedSandboxState state, Clock& clock) {
  protocol::task::StateRequest request;
  std::optional<protocol::TaskClient> task;
  {
    // The lock ends with this block. The client and the id are copied out first, so a call that
    // hangs until its limit does not block other users of the state.
    auto access = co_await state->lock();
    const auto* running = std::get_if<sandbox::Running>(&*access);
    // There is no agent to judge outside Running, and success here keeps the monitor from starting
    // a reconnect.
    if (running == nullptr) co_return Result<void>();
    task.emplace(running->task);
    request.set_id(running->container_ids.empty() ? std::string(kNoContainerProbeId) : *running->container_ids.begin());
  }
  const protocol::Context context;
  auto call = task->state(context, request);
  auto outcome = co_await platform::async::with_timeout(clock, kProbeLimit, std::move(call));
  // The outer result is empty when the limit ran out; the inner one is the call's own result.
  if (!outcome)
    co_return std::unexpected(Error("health check timed out after " + platform::duration_text(kProbeLimit)));
  // A status such as "not found" had to come back over the connection, so it passes. Other kinds
  // of error count as a dead connection.
  if (outcome->has_value() || outcome->error().kind() == TtrpcError::Kind::RpcStatus) co_return Result<void>();
  co_return std::unexpected(Error("health check failed: " + outcome->error().to_string()));
}

// Connects again under the monitor's slow pace; every error is retried.
Awaitable<Result<agent::AgentClients>> connect_again(const std::filesystem::path& vsock_path, Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    auto connecting = agent::connect_agent(vsock_path, agent::kAgentPort, clock);
    auto bounded = co_await platform::async::with_timeout(clock, kReconnectAttemptLimit, std::move(connecting));
    // Both layers must hold a value: the outer is empty after a timeout, the inner carries a
    // connect error.
    if (bounded && *bounded) co_return std::move(**bounded);
    const std::string error =
        bounded
            ? bounded->error().to_string()
            : TtrpcError::others("vsock connect: timed out after " + platform::duration_text(kReconnectAttemptLimit))
                  .to_string();
    // Tested before the pause, so the seventh failure returns at once and carries its own error
    // text.
    if (attempt == kReconnectAttempts) co_return std::unexpected(Error("agent did not come back: " + error));
    platform::log::warn(kLogTarget, "agent_health: reconnect failed: {}, retrying in {}", error,
                        platform::duration_text(kReconnectPause));
    co_await clock.sleep(kReconnectPause);
  }
}

// A new connection with the pod policy re-applied, swapped into the running state.
Awaitable<Result<void>> reconnect(const std::filesystem::path& vsock_path, sandbox::SharedSandboxState state,
                                  Clock& clock) {
  // Done before the lock is taken, because connecting may last well over a minute.
  auto clients = co_await connect_again(vsock_path, clock);
  if (!clients) co_return std::unexpected(std::move(clients.error()));

  qiz::sandboxruntime::SetSandboxPolicyRequest request;
  {
    auto access = co_await state->lock();
    const auto* running = std::get_if<sandbox::Running>(&*access);
    // The sandbox may have left Running meanwhile. The new clients are then dropped, and the error
    // makes the monitor cancel the token.
    if (running == nullptr) co_return std::unexpected(not_running());
    request.set_policy(running->policy);
  }
  const protocol::Context context(kPolicyTimeout.count());
  auto applied = co_await clients->agent.set_sandbox_policy(context, request);
  // A FailedPrecondition status is taken to mean that the agent already holds a policy, so the
  // reconnect goes on. Any other failure returns before the swap and leaves the old clients in
  // place.
  if (applied) {
    platform::log::info(kLogTarget, "agent_health: policy re-applied on new connection");
  } else if (applied.error().kind() == TtrpcError::Kind::RpcStatus &&
             applied.error().status().is(platform::ttrpc::Code::FailedPrecondition)) {
    platform::log::info(kLogTarget, "agent_health: agent already has policy (loaded from disk)");
  } else {
    co_return std::unexpected(Error("re-apply pod policy: " + applied.error().to_string()));
  }

  // The policy call ran without the lock, so the pointer from the earlier block is out of date and
  // Running must be looked up again.
  auto access = co_await state->lock();
  auto* running = std::get_if<sandbox::Running>(&*access);
  if (running == nullptr) co_return std::unexpected(not_running());
  // Both clients change under one lock, so nobody who holds it sees one from the old connection
  // and one from the new.
  running->task = std::move(clients->task);
  running->agent = std::move(clients->agent);
  co_return Result<void>();
}

}  // namespace

Awaitable<Result<void>> health_check(sandbox::SharedSandboxState state, Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    auto probed = co_await probe(state, clock);
    if (probed || attempt == kProbeAttempts) co_return probed;
    platform::log::warn(kLogTarget, "agent_health: {}, retrying in {}", probed.error().to_string(),
                        platform::duration_text(kProbeRetryPause));
    co_await clock.sleep(kProbeRetryPause);
  }
}

// The path, state and token are taken by value and live as long as this coroutine. The clock is
// only a reference and must outlive it.
Awaitable<void> monitor(std::filesystem::path vsock_path, sandbox::SharedSandboxState state,
                        platform::async::CancellationToken guest_dead, Clock& clock) {
  platform::log::info(kLogTarget, "agent_health: monitor started, checking every {}",
                      platform::duration_text(kProbePause));
  for (;;) {
    // False means the token was cancelled during the pause. The loop looks at the token only here,
    // so a probe or reconnect under way finishes first.
    const bool waited = co_await platform::async::until_cancelled(guest_dead, clock.sleep(kProbePause));
    if (!waited) {
      platform::log::info(kLogTarget, "agent_health: guest already dead, stopping");
      co_return;
    }
    auto healthy = co_await health_check(state, clock);
    if (healthy) continue;
    platform::log::warn(kLogTarget, "agent_health: existing connection dead, attempting reconnect");

    auto reconnected = co_await reconnect(vsock_path, state, clock);
    if (!reconnected) {
      platform::log::error(kLogTarget, "agent_health: reconnection failed: {}", reconnected.error().to_string());
      guest_dead.cancel();
      co_return;
    }
    // A connection that opens is not enough: the swapped-in task client must answer too, again
    // with up to three tries.
    auto probed = co_await health_check(state, clock);
    if (!probed) {
      platform::log::error(kLogTarget,
                           "agent_health: reconnected but task state probe still failing; declaring agent unreachable");
      guest_dead.cancel();
      co_return;
    }
    platform::log::info(kLogTarget, "agent_health: reconnected and policy re-applied");
  }
}

}  // namespace kelvo::shim::sandbox
