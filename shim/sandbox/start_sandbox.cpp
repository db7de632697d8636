/*
 * Brings a created sandbox up: undo of an earlier failed try, host network, VM launch, agent
 * connection, then hand-over to the guest start. start_sandbox runs all this as shielded work that
 * outlives its call, and a cancellation token tells that work when nobody waits any more.
 * run_start holds the sandbox-state lock throughout and unwinds each failed step itself. What
 * cannot be undone stays in the Created state as its failed-start record, and the next try must
 * clear that before it sets up anything new.
 */
#include "shim/sandbox/start_sandbox.hpp"

#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/async/shielded.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/duration_text.hpp"
#include "platform/log/logger.hpp"
#include "shim/network/log_target.hpp"
#include "shim/sandbox/agent_health.hpp"
#include "shim/sandbox/guest_start.hpp"
#include "shim/sandbox/log_target.hpp"
#include "shim/sandbox/sandbox_id_check.hpp"
#include "shim/sandbox/teardown.hpp"
#include "shim/sandbox/vmm_scope_slot.hpp"
#include "shim/state/network_metadata.hpp"
#include "shim/state/persist.hpp"
#include "shim/state/state_dir.hpp"

namespace kelvo::shim::sandbox {

namespace {

namespace log = platform::log;
namespace sandbox_api = protocol::sandbox_api;
using platform::Awaitable;
using platform::async::TimePoint;

// Eight characters of the id keep the name at 12, within the 15 that Linux allows for an
// interface: "0123456789ab" gives "tap-01234567". The name is the same on every try.
std::string tap_name_of(const shared_types::SandboxId& id) { return "tap-" + id.full().substr(0, 8); }

std::optional<TimePoint> caller_deadline(const KelvoSandboxShim& shim, const platform::ttrpc::RequestContext& context) {
  // Zero or less stands for no deadline; added to the clock it would give one that has already
  // passed.
  if (context.timeout.count() <= 0) return std::nullopt;
  log::info(kShimLogTarget, "StartSandbox: caller deadline in {}", platform::duration_text(context.timeout));
  return shim.services.clock->now() + context.timeout;
}

// Tears down what an earlier failed start left; true once nothing is left.
Awaitable<bool> undo_failed_start(std::shared_ptr<KelvoSandboxShim> shim, Created& created) {
  auto failed = std::exchange(created.failed_start, std::nullopt);
  if (!failed) co_return true;
  // The teardown returns what it could not undo, and that becomes the record again, so another
  // call can go on from there.
  created.failed_start =
      co_await teardown_while_serving(std::move(shim), std::move(*failed), network::PodInterface::Keep);
  co_return !created.failed_start;
}

// One host veth after the other, each listed in "metadata" before its rules go in.
Awaitable<platform::Result<void>> install_connection_limits(KelvoSandboxShim& shim, const Created& created,
                                                            HostNetwork& host,
                                                            std::vector<std::uint32_t> host_veth_indexes) {
  // An empty list is no failure: the pod's interface has no host end to limit, so the start goes
  // on without a limit.
  if (host_veth_indexes.empty()) {
    log::info(network::kNetworkLogTarget,
              "{} is not a veth (confirmed via IFLA_INFO_KIND); conntrack limit not applicable (dedicated interface "
              "model)",
              network::kPodInterface);
    co_return platform::Result<void>();
  }
  for (const std::uint32_t index : host_veth_indexes) {
    auto name = co_await shim.host.networking->link_name(index);
    if (!name) co_return std::unexpected(std::move(name.error()));
    // A copy with the new name added goes to disk, while `host` itself stays unchanged until the
    // rules are in. Should the shim die in between, the file already names the veth whose rules
    // may exist.
    auto listed = host.network.host_veths;
    listed.push_back(*name);
    state::persist_network_metadata(shim.services.paths, shim.sandbox_id.full(), created.sandbox.netns_path,
                                    host.network.tap_name, listed);
    auto guard = co_await shim.host.networking->install_connection_limit(
        *name, created.sandbox.throttles.conntrack_limit, shim.sandbox_id);
    if (!guard) {
      log::error(network::kNetworkLogTarget, "failed to install conntrack limit for {}: {}", *name,
                 guard.error().to_string());
      co_return std::unexpected(std::move(guard.error()).with_context("install conntrack limit for " + *name));
    }
    // Name and guard are added together, so `host` describes just the limits that went in. If the
    // second veth fails, undo_network still finds and releases the first one's guard.
    host.network.host_veths.push_back(std::move(*name));
    host.guards.push_back(std::move(*guard));
  }
  co_return platform::Result<void>();
}

// After a failed network step: the connection limits released and the pod's
// namespace cleaned, its interface kept for the next try; "metadata" goes once that worked, else the failed-start
// record keeps the networking for the next try.
Awaitable<void> undo_network(KelvoSandboxShim& shim, Created& created, HostNetwork host) {
  co_await release_guards(host);
  auto cleaned = co_await shim.host.networking->cleanup(host.network.tap_name, host.network.netns_path,
                                                        network::PodInterface::Keep);
  if (!cleaned) {
    log::warn(kShimLogTarget, "StartSandbox: failed to cleanup network: {}", cleaned.error().to_string());
    FailedStart left;
    // Keeps the whole record, since the next try needs the tap name and namespace path to repeat
    // the cleanup.
    left.network = std::make_shared<HostNetwork>(std::move(host));
    created.failed_start = std::move(left);
    co_return;
  }
  const auto metadata = state::state_dir(shim.services.paths, shim.sandbox_id.full()) / state::kNetworkMetadataFile;
  auto remove = [metadata] {
    // Removal is best effort: a file that is already gone, or that cannot be removed, does not
    // change the outcome of the start.
    std::error_code ignored;
    std::filesystem::remove(metadata, ignored);
  };
  co_await shim.services.pool->run(std::move(remove));
}

// Steps 6 to 8: the set-up in the pod's namespace and the connection limits.
Awaitable<SandboxResult<HostNetwork>> start_network(KelvoSandboxShim& shim, Created& created) {
  const auto& netns_path = created.sandbox.netns_path;
  const std::string tap_name = tap_name_of(shim.sandbox_id);
  log::info(kShimLogTarget, "StartSandbox: setting up network netns={}", netns_path);
  // Written before anything is set up, as both names are known by now; an interrupted set-up thus
  // still leaves a record of what to clean. The veth list is empty at first and grows with the
  // limits.
  state::persist_network_metadata(shim.services.paths, shim.sandbox_id.full(), netns_path, tap_name, {});

  network::SetupArguments arguments(tap_name, netns_path, shim.host.uid_lease.uid(), shim.host.uid_lease.uid(),
                                    created.sandbox.throttles.dns_packets_per_second);
  arguments.paths = shim.services.paths;
  auto set_up = co_await shim.host.networking->setup(std::move(arguments));
  platform::Result<void> outcome;
  // Stays empty only when the set-up itself failed; a failed limit leaves it filled with the
  // network and the guards so far.
  std::optional<HostNetwork> host;
  if (!set_up) {
    outcome = std::unexpected(std::move(set_up.error()));
  } else {
    host.emplace(std::move(set_up->network));
    outcome = co_await install_connection_limits(shim, created, *host, std::move(set_up->host_veth_indexes));
  }
  if (outcome) {
    log::info(kShimLogTarget, "StartSandbox: network setup complete, tap={} mac=[{}]", host->network.tap_name,
              fmt::join(host->network.mac, ", "));
    co_return std::move(*host);
  }

  const std::string error = outcome.error().to_string();
  log::error(kShimLogTarget, "Failed to setup network: {}", error);
  // A set-up that failed may have done part of its work. The tap name and namespace path are all
  // the cleanup is given, so a record with just these two is enough to undo it.
  if (!host) {
    network::SandboxNetwork record;
    record.tap_name = tap_name;
    record.netns_path = netns_path;
    host.emplace(std::move(record));
  }
  co_await undo_network(shim, created, std::move(*host));
  co_return std::unexpected(SandboxError::other("network setup failed: " + error));
}

vm::VmLaunchConfig launch_config(const KelvoSandboxShim& shim, const CreatedSandbox& created,
                                 const std::optional<HostNetwork>& host) {
  // A copy of the shared template, which is const; the per-sandbox values are laid over it, so one
  // launch does not affect the next.
  vm::VmLaunchConfig config = shim.vm.launch_template;
  config.netns_path = created.netns_path;
  // An isolated pod has no host network and keeps the template's network setting.
  if (host) config.network = vm::NetworkAttachment{host->network.tap_name, host->network.mac};
  config.machine_size = vm::MachineSize{created.vcpu_count, created.mem_size_mib};
  config.overlay_size_mib = created.overlay_mib;
  const auto& limits = created.throttles;
  config.rootfs_rate_limit = vm::DriveRateLimit(limits.rootfs_disk_bandwidth, limits.rootfs_disk_iops);
  // Ingress limits go to the receive side and egress limits to the transmit side, as seen from the
  // guest.
  config.rx_rate_limit = vm::DriveRateLimit(limits.ingress_bandwidth, limits.ingress_packets_per_second);
  config.tx_rate_limit = vm::DriveRateLimit(limits.egress_bandwidth, limits.egress_packets_per_second);
  config.integrity_mode = created.confidential ? vm::IntegrityMode::IntegrityMemory : vm::IntegrityMode::None;
  // Holds copies of the paths and the id rather than a reference to the shim, so the callback does
  // not depend on the shim's lifetime.
  config.on_spawned = [paths = shim.services.paths, id = shim.sandbox_id.full()](std::uint32_t pid) {
    state::persist_vm_pid(paths, id, pid);
  };
  return config;
}

// Step 9, under the `vm` lock, which is released before anything else happens.
Awaitable<std::expected<vm::VmHandle, vm::VmError>> launch_vm(KelvoSandboxShim& shim, vm::VmLaunchConfig config) {
  auto backend = co_await shim.vm.backend->lock();
  co_return co_await (*backend)->start(std::move(config));
}

// Given up once the caller stops waiting: a monitor that never answers would
// otherwise hold both locks for ever; the failed launch's teardown stops it.
Awaitable<std::expected<vm::VmHandle, vm::VmError>> launch_vm_while_awaited(
    KelvoSandboxShim& shim, vm::VmLaunchConfig config, const platform::async::CancellationToken& caller_gone) {
  auto launched = co_await platform::async::until_cancelled(caller_gone, launch_vm(shim, std::move(config)));
  // An empty result means the caller left first. It becomes an ordinary launch error, so that
  // run_start has one failure path with one teardown for both cases.
  if (launched) co_return std::move(*launched);
  co_return std::unexpected(vm::VmError::api("the caller stopped waiting"));
}

std::shared_ptr<vm::drives::DrivePool> make_drive_pool(KelvoSandboxShim& shim, const vm::VmHandle& handle) {
  return std::make_shared<vm::drives::DrivePool>(drive_pool_slots(handle.free_pcie_slots), handle.jail_root,
                                                 handle.images_dir, shim.vm.backend, *shim.services.pool);
}

// The monitor ends with the shim, or with `stop` when a retry undoes this start.
platform::async::CancellationToken start_health_monitor(KelvoSandboxShim& shim,
                                                        const boost::asio::any_io_executor& executor,
                                                        const vm::VmHandle& handle) {
  // Captures the single handles it needs and no reference to the shim, because the monitor goes on
  // after this start has returned.
  auto monitor = [path = handle.vsock_path, state = shim.state, guest_dead = shim.signals.guest_dead,
                  clock = shim.services.clock] { return sandbox::monitor(path, state, guest_dead, *clock); };
  // A child token: cancelling it ends this start's monitor without requesting the exit of the
  // shim.
  auto stop = shim.signals.shutdown.child();
  platform::async::spawn(executor, stop, "agent health monitor", std::move(monitor));
  return stop;
}

// Step 14, given up early once the caller stops waiting: nobody would hear of the sandbox.
Awaitable<platform::ttrpc::TtrpcResult<agent::AgentClients>> connect_agent_while_awaited(
    KelvoSandboxShim& shim, const vm::VmHandle& handle, std::optional<TimePoint> deadline,
    const platform::async::CancellationToken& caller_gone) {
  // Two limits apply: the deadline bounds the retries, and the token ends them at once when the
  // call is given up before that.
  auto connected = co_await platform::async::until_cancelled(
      caller_gone, agent::connect_with_retry(handle.vsock_path, agent::kAgentPort, deadline, *shim.services.clock));
  if (connected) co_return std::move(*connected);
  co_return std::unexpected(platform::ttrpc::TtrpcError::others("the caller stopped waiting"));
}

// Steps 4 onwards, under the sandbox-state lock.
Awaitable<SandboxResult<sandbox_api::StartSandboxResponse>> run_start(std::shared_ptr<KelvoSandboxShim> shim,
                                                                      std::optional<TimePoint> deadline,
                                                                      platform::async::CancellationToken caller_gone) {
  // Held until the start has succeeded or been undone, across all the awaits below. A second
  // StartSandbox waits here; it is refused if the first one moved the state on, and is a fresh try
  // if the state is still Created.
  auto state = co_await shim->state->lock();
  if (std::holds_alternative<NotCreated>(*state)) co_return std::unexpected(SandboxError::plain("Sandbox not created"));
  // Covers Stopped as well as Running: a sandbox that has been stopped cannot be started again.
  if (!std::holds_alternative<Created>(*state))
    co_return std::unexpected(SandboxError::plain("Sandbox already started"));
  // Points into the variant and is valid only while the state stays Created; it must not be used
  // after start_guest has been given the state.
  auto& created = std::get<Created>(*state);
  // The VM monitor's jail always enters the pod's namespace: without one the launch could only fail late.
  if (created.sandbox.netns_path.empty()) {
    co_return std::unexpected(SandboxError::other("the pod has no network namespace (empty netns path)"));
  }
  // Comes before any new set-up, because a retry uses the same tap name and namespace as the
  // failed try.
  const bool undone = co_await undo_failed_start(shim, created);
  if (!undone) {
    co_return std::unexpected(SandboxError::other("an earlier failed start is not undone yet"));
  }

  std::optional<HostNetwork> network;
  if (created.sandbox.network_isolated) {
    log::info(kShimLogTarget, "StartSandbox: network_isolated=true, skipping network setup");
  } else {
    auto started = co_await start_network(*shim, created);
    if (!started) co_return std::unexpected(std::move(started.error()));
    network.emplace(std::move(*started));
  }

  auto config = launch_config(*shim, created.sandbox, network);
  auto launched = co_await launch_vm_while_awaited(*shim, std::move(config), caller_gone);
  if (!launched) {
    const auto error = std::move(launched.error());
    log::error(kShimLogTarget, "Failed to start VM: {}", error.to_string());
    // Whatever the teardown could not finish is stored for the next try. The pod's interface is
    // kept, since a retry needs it; no agent client is passed because none was connected.
    created.failed_start =
        co_await teardown_while_serving(shim, std::move(network), std::nullopt, network::PodInterface::Keep);
    // Kept apart from the other failures, so the caller can tell a lack of resources from a broken
    // launch.
    if (error.kind() == vm::VmError::Kind::ResourceExhausted) {
      co_return std::unexpected(SandboxError::failed_precondition(error.to_string()));
    }
    co_return std::unexpected(SandboxError::other("VM start failed: " + error.to_string()));
  }
  const vm::VmHandle handle = std::move(*launched);
  auto drive_pool = make_drive_pool(*shim, handle);

  log::info(kShimLogTarget, "VM started: cid={}, pid={}, vsock_uds={}, vcpus={} mem_mib={}", vm::kGuestCid, handle.pid,
            handle.vsock_path.string(), handle.machine_size.vcpu_count, handle.machine_size.mem_size_mib);
  // Taken as soon as the launch is done, before the scope and agent steps, so the guest start
  // receives the time of the launch itself.
  const TimePoint vm_started = shim->services.clock->now();
  log::info(kShimLogTarget, "device-map: sandbox={} tap={} cid=- gs_pid={}", shim->sandbox_id.full(),
            network ? network->network.tap_name : "-", handle.pid);

  // Nothing is checked after this step: the start goes on whether or not the monitor was placed in
  // a scope.
  co_await place_vmm_in_scope(shim->services, shim->sandbox_id, shim->vm.scope, created.sandbox.config, handle.pid);

  auto agent = co_await connect_agent_while_awaited(*shim, handle, deadline, caller_gone);
  if (!agent) {
    const std::string error = agent.error().to_string();
    log::error(kShimLogTarget, "Failed to connect to agent: {}", error);
    // The pool holds a share of the VM backend, so this start's share of the pool is dropped
    // before the VM is torn down.
    drive_pool.reset();
    created.failed_start =
        co_await teardown_while_serving(shim, std::move(network), std::nullopt, network::PodInterface::Keep);
    co_return std::unexpected(SandboxError::other("vsock connect failed: " + error));
  }
  log::info(kShimLogTarget, "Connected to agent over vsock");
  const auto executor = co_await boost::asio::this_coro::executor;
  // Started only after the agent has been reached once. The token travels with the hand-over, so
  // that a later undo can end this monitor and a retry runs just its own.
  auto health_monitor = start_health_monitor(*shim, executor, handle);

  // From here on the start belongs to start_guest, and run_start does no teardown of its own after
  // it. The state is passed along still locked.
  HostStart host{.caller_deadline = deadline,
                 .caller_gone = std::move(caller_gone),
                 .network = std::move(network),
                 .vm = handle,
                 .drive_pool = std::move(drive_pool),
                 .vm_started = vm_started,
                 .agent = std::move(*agent),
                 .health_monitor = std::move(health_monitor)};
  co_return co_await start_guest(*shim, *state, std::move(host));
}

// Cancels `token` when the awaiting frame unwinds before the outcome is in.
class CallerWatch {
 public:
  explicit CallerWatch(platform::async::CancellationToken token) : token_(std::move(token)) {}
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;
  ~CallerWatch() {
    // Runs on a normal return, on an exception and when the suspended coroutine frame is
    // destroyed; only answered() tells the first case from the others.
    if (!answered_) token_.cancel();
  }
  // To be called as soon as the work has ended, before any return that follows.
  void answered() { answered_ = true; }

 private:
  platform::async::CancellationToken token_;
  bool answered_ = false;
};

}  // namespace

// Gives the smaller of the default and the VM's limit. A limit equal to the default is enough and
// logs nothing; a limit of 0 gives 0 slots and the warning.
std::size_t drive_pool_slots(std::uint64_t device_limit) {
  if (device_limit >= kDrivePoolSlots) return kDrivePoolSlots;
  log::warn(kShimLogTarget, "StartSandbox: drive pool capped at {} (default {}) by the VM's device limit", device_limit,
            kDrivePoolSlots);
  return static_cast<std::size_t>(device_limit);
}

Awaitable<SandboxResult<sandbox_api::StartSandboxResponse>> start_sandbox(
    std::shared_ptr<KelvoSandboxShim> shim, const platform::ttrpc::RequestContext& context,
    sandbox_api::StartSandboxRequest request) {
  // Checked before any work is spawned, so a request for another sandbox touches neither the state
  // nor its lock.
  if (auto mismatch = check_sandbox_id(shim->sandbox_id.full(), request.sandbox_id())) {
    co_return std::unexpected(std::move(*mismatch));
  }
  log::info(kShimLogTarget, "StartSandbox: id={}", request.sandbox_id());
  const auto deadline = caller_deadline(*shim, context);

  // The connection's end, or this frame given up for any other reason.
  const auto caller_gone = context.cancelled.child();
  // Cancels the child token only, not the connection's own, which other calls may be using.
  CallerWatch watch(caller_gone);
  // Captures by value: this frame, and with it the context reference, may be gone while the work
  // still runs. The shared shim keeps everything the work uses alive.
  auto work = [shim, deadline, caller_gone] { return run_start(shim, deadline, caller_gone); };
  const auto executor = co_await boost::asio::this_coro::executor;
  // Shielded, because a start dropped half-way would leave a VM and network rules with nobody to
  // undo them. If the call goes away, the work sees the token, gives up its current wait and runs
  // its teardown to the end.
  auto outcome = co_await platform::async::run_shielded(executor, "StartSandbox", std::move(work));
  // Comes before both returns. Otherwise the watch would cancel on the way out a token that was
  // also handed to the guest start.
  watch.answered();
  // An empty outcome means the work ended without a result of its own, as opposed to an ordinary
  // start error, which is passed on below.
  if (!outcome) co_return std::unexpected(SandboxError::other("StartSandbox ended unexpectedly"));
  co_return std::move(*outcome);
}

}  // namespace kelvo::shim::sandbox
