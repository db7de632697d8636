/*
 * Assembles the shim object that the sandbox operations share. The create function gathers what
 * can fail first, the host's limits and the uid lease, then builds the VM backend, networking and
 * metadata factory around them, and hands it all to the constructor. The state begins as
 * NotCreated, and a throttle report loop is started once the shim exists, bound to its shutdown
 * signal.
 */
#include "shim/sandbox/kelvo_sandbox_shim.hpp"

#include "platform/async/spawn.hpp"
#include "sdk/qiz-config/provider_config/provider_config.hpp"
#include "shim/network/host_network_cleanup.hpp"
#include "shim/sandbox/pod_host_networking.hpp"
#include "shim/vm/backend/glowspindle_backend.hpp"

namespace kelvo::shim::sandbox {

namespace {

// The device memory buffer sizes stay at the launch settings' own defaults.
vm::VmLaunchConfig launch_template_from(const config::RuntimeConfig& config) {
  vm::VmLaunchConfig launch;
  launch.kernel_path = config.kernel_path_or_default();
  launch.format_overlay = config.format_overlay_or_default();
  launch.cpu_overcommit = config.cpu_overcommit_or_default();
  launch.cpu_accounting = config.cpu_accounting_or_default();
  launch.debug = config.debug;
  return launch;
}

}  // namespace

// The signals member is built from the clock in the services member, not from the moved-from
// vm_services parameter, so services has to be declared before signals in the class; declaration
// order, not the order of this list, decides.
KelvoSandboxShim::KelvoSandboxShim(Passkey, shared_types::SandboxId id, std::string address,
                                   SandboxEvents sandbox_events, vm::VmServices vm_services, vm::VmLaunchConfig launch,
                                   vm::SharedVmBackend backend, uid_alloc::UidLease lease, HostRlimits rlimits,
                                   std::shared_ptr<HostNetworking> networking,
                                   std::shared_ptr<throttle::ThrottleRegistry> registry,
                                   InstanceMetadataFactory metadata, std::shared_ptr<OomWatchers> watchers)
    : sandbox_id(std::move(id)),
      containerd_address(std::move(address)),
      events(std::move(sandbox_events)),
      services(std::move(vm_services)),
      signals(*services.clock),
      state(std::make_shared<platform::async::Guarded<SandboxState>>(NotCreated{})),
      vm{.launch_template = std::move(launch), .backend = std::move(backend)},
      host{.uid_lease = std::move(lease),
           .rlimits = rlimits,
           .networking = std::move(networking),
           .throttle = std::move(registry),
           .throttle_report = std::nullopt,
           .instance_metadata = std::move(metadata),
           .oom_watchers = std::move(watchers)} {}

// Takes the environment by value, since its optional parts are moved into the shim; those left
// unset are replaced by the real networking and metadata service here.
SandboxResult<std::shared_ptr<KelvoSandboxShim>> KelvoSandboxShim::create(
    const boost::asio::any_io_executor& executor, shared_types::SandboxId sandbox_id,
    std::shared_ptr<events::EventPublisher> publisher, std::string namespace_name, std::string containerd_address,
    const config::RuntimeConfig& config, Environment environment) {
  // Read before the uid is allocated, so a failure here returns with no lease taken.
  auto rlimits = capture_host_rlimits(environment.getrlimit);
  if (!rlimits) return std::unexpected(SandboxError::other("capture rlimits: " + rlimits.error().to_string()));

  // An own copy, because sandbox_id is moved into the shim further down while the backend also
  // needs the short form.
  const std::string short_id(sandbox_id.short_id());
  auto lease = uid_alloc::allocate(short_id, environment.services.paths);
  if (!lease) return std::unexpected(SandboxError::other("uid allocation: " + lease.error().to_string()));

  // One registry is shared by the backend, the shim and the report loop, so all three work on the
  // same throttles.
  auto registry = std::make_shared<throttle::ThrottleRegistry>();
  // The uid is read here, while the lease is still in place; the lease itself moves into the shim
  // below, which then holds it.
  auto backend = std::make_unique<vm::backend::GlowspindleBackend>(environment.services, config, short_id, lease->uid(), registry);
  auto networking = environment.networking ? std::move(environment.networking)
                                           : pod_host_networking(std::make_shared<network::HostNetworkCleanup>());
  // The process environment and the real file system name the service.
  auto metadata = environment.instance_metadata
                      ? std::move(environment.instance_metadata)
                      : opms_instance_metadata(qiz::config::provider_config::ProviderConfig::standard(
                            *environment.services.pool));
  // The services are passed as a copy and not moved, because the clock is still read from
  // environment afterwards.
  auto shim = std::make_shared<KelvoSandboxShim>(
      Passkey{}, std::move(sandbox_id), std::move(containerd_address),
      SandboxEvents{.namespace_name = std::move(namespace_name), .publisher = std::move(publisher)},
      environment.services, launch_template_from(config),
      std::make_shared<platform::async::Guarded<std::unique_ptr<vm::VmBackend>>>(std::move(backend)), std::move(*lease),
      *rlimits, std::move(networking), registry, std::move(metadata),
      std::move(environment.oom_watchers));

  // A plain pointer, so the clock must outlive the report loop.
  platform::async::Clock* clock = environment.services.clock;
  // Spawned after construction because it needs the shim's own shutdown token. The loop captures
  // the token, the registry and the clock but not the shim: a shared pointer to it would keep the
  // shim alive for as long as the loop runs.
  shim->host.throttle_report =
      platform::async::spawn(executor, shim->signals.shutdown, "throttle report",
                             [stop = shim->signals.shutdown, registry, clock]() -> platform::Awaitable<void> {
                               return throttle::report_loop(stop, registry, *clock);
                             });
  return shim;
}

}  // namespace kelvo::shim::sandbox
