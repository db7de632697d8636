#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/runtime_config.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "platform/async/spawn.hpp"
#include "platform/error/error.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/events/event_publisher.hpp"
#include "shim/sandbox/host_networking.hpp"
#include "shim/sandbox/host_rlimits.hpp"
#include "shim/sandbox/instance_metadata.hpp"
#include "shim/sandbox/oom_watchers.hpp"
#include "shim/sandbox/sandbox_end.hpp"
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/uid_alloc/uid_alloc.hpp"
#include "shim/vm/glowspindle_vm.hpp"
#include "shim/vm/launch_config.hpp"

namespace kelvo::shim::sandbox {

// The shim object: one per shim server process, shared by the Sandbox and
// Task services. Building it does no VM work; it claims the sandbox's uid,
// sets up the VM backend and starts the throttle report.
class KelvoSandboxShim {
  struct Passkey {};

 public:
  // The parts that a test replaces.
  struct Environment {
    explicit Environment(vm::VmServices vm_services) : services(std::move(vm_services)) {}

    vm::VmServices services;
    GetRlimit getrlimit = host_getrlimit;
    std::shared_ptr<HostNetworking> networking;  // none: this build's pod_host_networking
    InstanceMetadataFactory instance_metadata;   // none: unavailable_instance_metadata
    std::shared_ptr<OomWatchers> oom_watchers;   // none: no OOM watcher starts
  };

  // Fails with "Other: capture rlimits: ..." or "Other: uid allocation: ...".
  static SandboxResult<std::shared_ptr<KelvoSandboxShim>> create(
      const boost::asio::any_io_executor& executor, shared_types::SandboxId sandbox_id,
      std::shared_ptr<events::EventPublisher> publisher, std::string namespace_name, std::string containerd_address,
      const config::RuntimeConfig& config, Environment environment);

  // Only through create.
  KelvoSandboxShim(Passkey, shared_types::SandboxId id, std::string namespace_name, std::string containerd_address,
                   uid_alloc::UidLease lease, HostRlimits rlimits, vm::VmLaunchConfig launch_template,
                   std::shared_ptr<events::EventPublisher> publisher, vm::VmServices services,
                   std::shared_ptr<HostNetworking> networking, vm::SharedVmBackend vm,
                   std::shared_ptr<throttle::ThrottleRegistry> throttle, InstanceMetadataFactory instance_metadata,
                   std::shared_ptr<OomWatchers> oom_watchers);

  const shared_types::SandboxId sandbox_id;
  const std::string namespace_name;
  const std::string containerd_address;
  const uid_alloc::UidLease uid_lease;  // released when the shim object goes
  const HostRlimits host_rlimits;
  // What every VM launch starts from: the kernel, the overlay formatting, the
  // device memory buffer sizes and the CPU and debug flags.
  const vm::VmLaunchConfig launch_template;
  const std::shared_ptr<events::EventPublisher> publisher;

  // The three signals, set once from anywhere and awaited without a lock.
  platform::async::CancellationToken guest_dead;       // the guest is gone
  platform::async::CancellationToken shutdown;         // exit requested: ends the serve loop
  platform::async::CancellationToken sandbox_stopped;  // releases WaitSandbox

  // The host's paths, the blocking pool and the clock of the sandbox's work.
  const vm::VmServices services;
  // How the sandbox ended, for WaitSandbox.
  SandboxEnd end;
  const std::shared_ptr<HostNetworking> networking;
  const vm::SharedVmBackend vm;
  // The VM monitor's systemd scope unit, while there is one. Never locked
  // together with `vm`.
  platform::async::Guarded<std::optional<std::string>> vmm_scope;
  const SharedSandboxState state;
  const std::shared_ptr<throttle::ThrottleRegistry> throttle;
  const std::shared_ptr<platform::async::Guarded<std::map<std::string, std::uint64_t>>> counters;
  // Ends with the shutdown.
  std::optional<platform::async::TaskHandle> throttle_report;
  // Builds the clients of the host's instance metadata service.
  const InstanceMetadataFactory instance_metadata;
  const std::shared_ptr<OomWatchers> oom_watchers;
};

}  // namespace kelvo::shim::sandbox
