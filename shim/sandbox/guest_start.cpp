/*
 * Takes a sandbox from Created to Running by talking to the agent in its guest, one awaited step
 * after another. Two parties own the result in turn: HostStart brings in the networking, agent and
 * VM, and either failed_start moves the parts needed for teardown into Created, or running_record
 * moves everything into the new state. Errors from composing the request, the policy or the guest
 * set-up end the start, as does a caller that has gone; diagnostics, placement and port forwarding
 * can come back empty without stopping it. The watchers start last, just before the state changes.
 */
#include "shim/sandbox/guest_start.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "protocol/sanitize.hpp"
#include "protocol/timestamp.hpp"
#include "annotations/keys.hpp"
#include "shared-types/hex.hpp"
#include "shared-types/unicode.hpp"
#include "shim/sandbox/agent_logs.hpp"
#include "shim/sandbox/host_opms_metadata.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/setup_request.hpp"
#include "shim/vm/stop/vm_watcher.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sr = qiz::sandboxruntime;
namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;
using protocol::TtrpcResult;

// Both paths must match entries of kHostOpmsPaths to the letter, because host_placement looks them
// up in a map keyed by those paths; one missing there would leave its value unset.
constexpr std::string_view kRegionPath = "/latest/meta-data/placement/region";
constexpr std::string_view kZoneIdPath = "/latest/meta-data/placement/availability-zone-id";

// The agent call, sent with `timeout` as its own and failing with a timeout
// error when no reply comes in that time.
template <class Reply>
Awaitable<TtrpcResult<Reply>> bounded(platform::async::Clock& clock, std::chrono::seconds timeout,
                                      Awaitable<TtrpcResult<Reply>> call) {
  // Two layers of failure meet here: a false outcome means that the time ran out, while a reply in
  // time is handed on as it is, its own TtrpcError included.
  auto outcome = co_await platform::async::with_timeout(clock, timeout, std::move(call));
  if (!outcome) {
    co_return std::unexpected(protocol::TtrpcError::others("timed out after " + platform::duration_text(timeout)));
  }
  co_return std::move(*outcome);
}

// The context counts in nanoseconds, so a limit of 5 seconds is passed as 5000000000.
protocol::Context context_of(std::chrono::seconds timeout) {
  return protocol::Context(std::chrono::nanoseconds(timeout).count());
}

// F4 and F5: the host networking and the agent stay on record, for the teardown of StopSandbox or the shim's end.
SandboxError failed_start(Created& created, HostStart& host, SandboxError error) {
  // Moves the networking and the agent task out of host, so a caller must return straight after
  // and read neither again. The error comes back unchanged, ready to be wrapped in
  // std::unexpected.
  FailedStart left;
  if (host.network) left.network = std::make_shared<HostNetwork>(std::move(*host.network));
  left.task = std::move(host.agent.task);
  left.health_monitor = host.health_monitor;
  created.failed_start = std::move(left);
  return error;
}

void log_policy_reply(const sr::SetSandboxPolicyResponse& reply) {
  // An empty module id stands for a guest without the device, and the return then skips the PCRs
  // and the measurement as well.
  if (reply.module_id().empty()) {
    log::warn(kShimLogTarget, "StartSandbox: KSD measurement skipped (/dev/ksd not present)");
    return;
  }
  // The id is text from the guest, so its control characters are sanitized before it reaches the
  // host's log; the byte values below are written as hex.
  log::info(kShimLogTarget, "StartSandbox: KSD module={}", protocol::sanitize_control_chars(reply.module_id()));
  for (const auto& pcr : reply.pcrs()) {
    log::info(kShimLogTarget, "StartSandbox: PCR[{}] {} {}", pcr.index(), pcr.locked() ? "locked" : "mutable",
              shared_types::encode_hex(pcr.value()));
  }
  if (reply.has_measurement()) {
    const auto& measurement = reply.measurement();
    log::info(kShimLogTarget, "StartSandbox: measurement PCR[{}] data={} predicted={} actual={}", measurement.pcr(),
              shared_types::encode_hex(measurement.data()), shared_types::encode_hex(measurement.predicted()),
              shared_types::encode_hex(measurement.actual()));
  }
}

// Step 18: the pod policy in the guest.
Awaitable<SandboxResult<void>> set_sandbox_policy(KelvoSandboxShim& shim, protocol::AgentClient& agent,
                                                  const std::string& policy) {
  sr::SetSandboxPolicyRequest request;
  request.set_policy(policy);
  // The limit is applied twice, in the request's context and as the wait on this side, so the
  // start moves on even when the agent never answers.
  auto reply = co_await bounded(*shim.services.clock, kSetSandboxPolicyTimeout,
                                agent.set_sandbox_policy(context_of(kSetSandboxPolicyTimeout), request));
  if (!reply) {
    const std::string error = reply.error().to_string();
    log::error(kShimLogTarget, "Failed to set sandbox policy: {}", error);
    co_return std::unexpected(SandboxError::other("set sandbox policy failed: " + error));
  }
  log_policy_reply(*reply);
  log::info(kShimLogTarget, "StartSandbox: sandbox policy set");
  co_return SandboxResult<void>();
}

// Step 19: the guest's own set-up.
Awaitable<SandboxResult<void>> setup_sandbox(KelvoSandboxShim& shim, protocol::AgentClient& agent,
                                             const sr::SetupSandboxRequest& request) {
  auto reply = co_await bounded(*shim.services.clock, kSetupSandboxTimeout,
                                agent.setup_sandbox(context_of(kSetupSandboxTimeout), request));
  if (!reply) {
    const std::string error = reply.error().to_string();
    log::error(kShimLogTarget, "Failed to setup sandbox in guest: {}", error);
    co_return std::unexpected(SandboxError::other("guest sandbox setup failed: " + error));
  }
  log::info(kShimLogTarget, "Guest sandbox configured");
  co_return SandboxResult<void>();
}

// Gives no request unless the annotation is exactly systemd, true or all, in lower case. On a
// sandbox that is not confidential, true asks for timings and analysis, and all adds the journal.
// On a confidential one, each of the three values asks for timings alone.
std::optional<sr::GetBootTimingsRequest> boot_timings_request(const CreatedSandbox& sandbox) {
  const auto& annotations = sandbox.config.annotations();
  const auto found = annotations.find(annotations::annotation_key("boot-diagnostics"));
  if (found == annotations.end()) return std::nullopt;
  const std::string& value = found->second;
  if (value != "systemd" && value != "true" && value != "all") return std::nullopt;
  sr::GetBootTimingsRequest request;
  request.set_timings(true);
  request.set_analysis(!sandbox.confidential);
  request.set_journal(value == "all" && !sandbox.confidential);
  return request;
}

// Step 20: what the guest tells of its boot, never failing the start.
Awaitable<void> log_boot_diagnostics(KelvoSandboxShim& shim, protocol::AgentClient& agent,
                                     const CreatedSandbox& sandbox, platform::async::TimePoint vm_started) {
  const auto request = boot_timings_request(sandbox);
  if (!request) co_return;
  // Taken before the agent call, so the time that the call itself needs is not counted as boot
  // time.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(shim.services.clock->now() - vm_started).count();
  auto reply = co_await bounded(*shim.services.clock, kGetBootTimingsTimeout,
                                agent.get_boot_timings(context_of(kGetBootTimingsTimeout), *request));
  if (!reply) {
    log::warn(kShimLogTarget, "get_boot_timings failed (non-fatal): {}", reply.error().to_string());
    co_return;
  }
  const std::string id(shim.sandbox_id.short_id());
  log::info(kShimLogTarget,
            "boot-timings: sandbox_id={} agent_start_since_boot_ms={} service_ready_since_boot_ms={} "
            "serving_since_boot_ms={} kernel_ms={} userspace_ms={}",
            id, reply->agent_start_since_boot_ms(), reply->service_ready_since_boot_ms(),
            reply->serving_since_boot_ms(), reply->kernel_ms(), reply->userspace_ms());
  const auto since_boot = reply->agent_start_since_boot_ms();
  // A negative span becomes 0, as the cast would wrap it to a huge number, and the subtraction
  // below is guarded for the same reason. With 1800 ms elapsed and an agent that started 500 ms
  // after boot, the log shows 1300; with 400 ms elapsed it shows 0.
  const std::uint64_t elapsed_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  log::info(kShimLogTarget,
            "boot-decomp: sandbox_id={} sandbox_kernel_start_to_ready_ms={} guest_boot_ms={} "
            "sandbox_agent_start_to_ready_ms={} kernel_ms={} userspace_ms={}",
            id, elapsed, since_boot, elapsed_ms > since_boot ? elapsed_ms - since_boot : 0, reply->kernel_ms(),
            reply->userspace_ms());
  // Goes by what was asked for as well as by what came back, so a confidential sandbox's analysis
  // and journal stay out of the log even if the reply carries them.
  if (request->analysis()) {
    if (!reply->critical_chain().empty()) {
      log_boot_diagnostic("boot-critical-chain", id, reply->critical_chain(), kCriticalChainCap);
    }
    if (!reply->blame().empty()) log_boot_diagnostic("boot-blame", id, reply->blame(), kBlameCap);
  }
  if (request->journal() && !reply->journal().empty()) {
    log_boot_diagnostic("boot-journal", id, reply->journal(), kJournalCap);
  }
}

struct HostPlacement {
  std::optional<std::string> region;
  std::optional<std::string> zone_id;
};

// Step 21: where the host runs, each value when the metadata service told it in UTF-8.
Awaitable<HostPlacement> host_placement(KelvoSandboxShim& shim, bool network_isolated) {
  if (network_isolated) {
    log::info(kShimLogTarget, "StartSandbox: network_isolated=true, skipping host placement fetch");
    co_return HostPlacement{};
  }
  const auto values = co_await host_opms_metadata(shim.host.instance_metadata);
  // A path that could not be read has no map entry and gives nullopt, as does a value that is not
  // UTF-8, so either field can be set without the other.
  auto value_of = [&values](std::string_view path) -> std::optional<std::string> {
    const auto found = values.find(std::string(path));
    if (found == values.end() || !shared_types::is_valid_utf8(found->second)) return std::nullopt;
    return found->second;
  };
  co_return HostPlacement{value_of(kRegionPath), value_of(kZoneIdPath)};
}

// Step 22, with host networking only.
Awaitable<std::optional<portforward::PortForward>> start_port_forward(KelvoSandboxShim& shim,
                                                                      const std::optional<HostNetwork>& network) {
  if (!network) co_return std::nullopt;
  auto started = co_await shim.host.networking->start_port_forward(network->network, shim.signals.shutdown);
  if (!started) {
    // The failure ends here: the caller gets nullopt, the same as without host networking, and the
    // sandbox still becomes Running.
    log::error(kShimLogTarget, "Failed to start port-forward proxy: {}", started.error().to_string());
    co_return std::nullopt;
  }
  log::info(kShimLogTarget, "Port-forward proxy started");
  co_return std::move(*started);
}

// Step 23: the guest and host OOM watchers, then the VM-exit watcher.
void start_watchers(KelvoSandboxShim& shim, const boost::asio::any_io_executor& executor, const HostStart& host) {
  auto oom_throttle = throttle::new_oom_throttle(*shim.host.throttle, *shim.services.clock);
  const OomWatchedSandbox watched{
      .id = shim.sandbox_id,
      .events = shim.events,
      .state = shim.state,
      .paths = shim.services.paths,
      .guest_dead = shim.signals.guest_dead,
      .shutdown = shim.signals.shutdown,
  };
  // Needs the agent client and task still in host, so the watchers must start before
  // running_record moves them away.
  shim.host.oom_watchers->start_guest_watcher(executor, watched, host.agent.agent, host.agent.task,
                                              std::move(oom_throttle));
  shim.host.oom_watchers->start_host_watcher(executor, watched, host.vm.pid);
  // A VM monitor already gone sets guest_dead here, so the sandbox is not reported ready.
  vm::stop::spawn(executor, host.vm.pid, shim.signals.guest_dead);
}

Running running_record(CreatedSandbox sandbox, HostStart host, std::optional<portforward::PortForward> port_forward,
                       HostPlacement placement, google::protobuf::Timestamp started_at) {
  Running running{.task = std::move(host.agent.task), .agent = std::move(host.agent.agent)};
  running.policy = sandbox.policy;
  running.drive_pool = std::move(host.drive_pool);
  running.network_isolated = sandbox.network_isolated;
  running.started_at = started_at;
  running.pod_uid = sandbox.config.metadata().uid();
  const auto& namespaces = sandbox.config.linux().security_context().namespace_options();
  running.pid_mode = namespaces.pid();
  running.ipc_mode = namespaces.ipc();
  running.confidential = sandbox.confidential;
  running.log_limiter = sandbox.log_limiter;
  running.disk_rate_limit =
      vm::DriveRateLimit(sandbox.throttles.overlay_disk_bandwidth, sandbox.throttles.overlay_disk_iops);
  running.throttle_applied = sandbox.overlay_throttled;
  // Must stay below the reads of sandbox above, since the move leaves its contents unspecified.
  // The policy and pod uid are therefore copied out first, and Running holds them both directly
  // and inside this record.
  running.sandbox = std::move(sandbox);
  if (host.network) running.network = std::make_shared<HostNetwork>(std::move(*host.network));
  if (port_forward) running.port_forward = std::make_shared<portforward::PortForward>(std::move(*port_forward));
  running.region = std::move(placement.region);
  running.zone_id = std::move(placement.zone_id);
  return running;
}

}  // namespace

Awaitable<SandboxResult<sandbox_api::StartSandboxResponse>> start_guest(KelvoSandboxShim& shim, SandboxState& state,
                                                                        HostStart host) {
  // Throws std::bad_variant_access unless state holds Created. Both references point into state,
  // so they are good only until it is assigned below.
  auto& created = std::get<Created>(state);
  const CreatedSandbox& sandbox = created.sandbox;

  const SetupSources sources(shim.services.paths, *shim.services.pool, shim.host.instance_metadata);
  // Composed before this function's first agent call, so a request that cannot be built fails the
  // start without a policy having been set in the guest.
  auto request = co_await compose_setup_request(sandbox, host.network ? &host.network->network : nullptr, sources);
  if (!request) {
    co_return std::unexpected(failed_start(created, host, SandboxError::other(request.error().to_string())));
  }

  auto policy_set = co_await set_sandbox_policy(shim, host.agent.agent, sandbox.policy);
  if (!policy_set) co_return std::unexpected(failed_start(created, host, std::move(policy_set.error())));
  const auto executor = co_await boost::asio::this_coro::executor;
  // The relay takes copies of its own, because it can run on after host and the Created record
  // have been moved from. It is spawned between the policy and SetupSandbox: a refused policy
  // leaves no relay behind, and agent output can be streamed while the set-up runs.
  auto relay = [agent = host.agent.agent, guest_dead = shim.signals.guest_dead, limiter = sandbox.log_limiter] {
    return stream_agent_logs(agent, guest_dead, limiter);
  };
  platform::async::spawn(executor, shim.signals.guest_dead, "agent log relay", std::move(relay));

  auto set_up = co_await setup_sandbox(shim, host.agent.agent, *request);
  if (!set_up) co_return std::unexpected(failed_start(created, host, std::move(set_up.error())));

  co_await log_boot_diagnostics(shim, host.agent.agent, sandbox, host.vm_started);
  HostPlacement placement = co_await host_placement(shim, sandbox.network_isolated);
  // Running that nobody hears of would block every retry: the start stays on record as failed instead.
  if (host.caller_gone.is_cancelled()) {
    log::error(kShimLogTarget, "StartSandbox: the caller stopped waiting, recording the start as failed");
    co_return std::unexpected(
        failed_start(created, host, SandboxError::other("StartSandbox: the caller stopped waiting")));
  }
  // Port forwarding and the watchers come after the caller check because failed_start records just
  // the networking, the agent task and the health monitor; a proxy or watcher started earlier
  // would have no place in that record.
  auto port_forward = co_await start_port_forward(shim, host.network);
  start_watchers(shim, executor, host);

  // One wall-clock reading serves both the Running record and the reply, so the two cannot differ.
  const auto started_at = protocol::timestamp_of(shim.services.clock->system_now());
  const std::uint32_t pid = host.vm.pid;
  // Empties Created before state is overwritten: the assignment destroys the old alternative, and
  // with it what created and sandbox refer to. The pid was copied above because host is moved from
  // as well.
  Created left = std::move(created);
  state = running_record(std::move(left.sandbox), std::move(host), std::move(port_forward), std::move(placement),
                         started_at);

  sandbox_api::StartSandboxResponse reply;
  reply.set_pid(pid);
  *reply.mutable_created_at() = started_at;
  co_return reply;
}

}  // namespace kelvo::shim::sandbox
