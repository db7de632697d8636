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
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/sandbox/sandbox_events.hpp"
#include "shim/sandbox/sandbox_host.hpp"
#include "shim/sandbox/sandbox_signals.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/sandbox/sandbox_vm.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::sandbox {

// The shim object: one per shim server process, shared by the Sandbox and
// Task services. Building it does no VM work; it claims the sandbox's uid,
// sets up the VM backend and starts the throttle report. Its state lives in
// owners of their own (signals, events, VM, host side), which callers reach
// alone where they need no more.
class KelvoSandboxShim {
  struct Passkey {};

 public:
  // The parts that a test replaces. The OOM watchers are the Task
  // service's, which this layer cannot build: the entry hands them in.
  struct Environment {
    Environment(vm::VmServices vm_services, std::shared_ptr<OomWatchers> watchers)
        : services(std::move(vm_services)), oom_watchers(std::move(watchers)) {}

    vm::VmServices services;
    std::shared_ptr<OomWatchers> oom_watchers;
    GetRlimit getrlimit = host_getrlimit;
    std::shared_ptr<HostNetworking> networking;  // none: this build's pod_host_networking
    InstanceMetadataFactory instance_metadata;   // none: the real service (opms_instance_metadata)
  };

  // Fails with "Other: capture rlimits: ..." or "Other: uid allocation: ...".
  static SandboxResult<std::shared_ptr<KelvoSandboxShim>> create(
      const boost::asio::any_io_executor& executor, shared_types::SandboxId sandbox_id,
      std::shared_ptr<events::EventPublisher> publisher, std::string namespace_name, std::string containerd_address,
      const config::RuntimeConfig& config, Environment environment);

  // Only through create.
  KelvoSandboxShim(Passkey, shared_types::SandboxId id, std::string containerd_address, SandboxEvents events,
                   vm::VmServices services, vm::VmLaunchConfig launch_template, vm::SharedVmBackend backend,
                   uid_alloc::UidLease lease, HostRlimits rlimits, std::shared_ptr<HostNetworking> networking,
                   std::shared_ptr<throttle::ThrottleRegistry> throttle, InstanceMetadataFactory instance_metadata,
                   std::shared_ptr<OomWatchers> oom_watchers);

  const shared_types::SandboxId sandbox_id;
  // Where the image loads reach containerd.
  const std::string containerd_address;
  const SandboxEvents events;
  // The host's paths, the blocking pool and the clock of the sandbox's work.
  const vm::VmServices services;
  SandboxSignals signals;
  const SharedSandboxState state;
  SandboxVm vm;
  SandboxHost host;
  // The host device of each CSI file-system volume source that a Create
  // resolved, for the sandbox's later Creates of the same volume.
  platform::async::Guarded<std::map<std::string, std::string>> shared_volume_devices;
};

}  // namespace kelvo::shim::sandbox
