#pragma once

#include <memory>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/sandbox_ttrpc.hpp"
#include "shim/agent/vsock_link.hpp"
#include "shim/sandbox/host_networking.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::sandbox {

inline constexpr std::size_t kDrivePoolSlots = 10;

// What the host half of a start hands to the guest half.
struct HostStart {
  std::optional<platform::async::TimePoint> caller_deadline;
  // Cancelled once the caller can no longer be told the outcome.
  platform::async::CancellationToken caller_gone;
  std::optional<HostNetwork> network;  // none for a network-isolated pod
  vm::VmHandle vm;
  std::shared_ptr<vm::drives::DrivePool> drive_pool;
  platform::async::TimePoint vm_started;
  agent::AgentClients agent;
  platform::async::CancellationToken health_monitor;  // ends the agent health monitor of this start
};

// The drive pool's slot count for a VM that takes `device_limit` pool drives:
// at most kDrivePoolSlots, with a warning when the VM allows fewer.
std::size_t drive_pool_slots(std::uint64_t device_limit);

// StartSandbox: the pod's host networking and connection limits, the VM
// launch, the drive pool, the VMM scope, the guest agent's connection and its
// health monitor, then the guest half. Holds the sandbox-state lock
// throughout. A failure leaves the state Created, with a failed-start record
// of whatever is left on the host for the next start to tear down first.
// Runs as a task of its own: a caller that stops waiting (its connection
// closed) never leaves it half done, and a start whose outcome can no longer
// be delivered ends as a failed start instead of Running.
platform::Awaitable<SandboxResult<protocol::sandbox_api::StartSandboxResponse>> start_sandbox(
    std::shared_ptr<KelvoSandboxShim> shim, const platform::ttrpc::RequestContext& context,
    protocol::sandbox_api::StartSandboxRequest request);

}  // namespace kelvo::shim::sandbox
