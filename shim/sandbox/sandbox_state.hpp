#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <google/protobuf/timestamp.pb.h>

#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/sandbox/created_sandbox.hpp"
#include "shim/sandbox/host_networking.hpp"
#include "shim/sandbox/sandbox_error.hpp"
#include "shim/vm/api_records.hpp"
#include "shim/vm/drives/drive_pool.hpp"

// The sandbox's life-cycle state, shared by every Sandbox and Task handler
// behind the sandbox-state lock.
namespace kelvo::shim::sandbox {

struct NotCreated {};

// What a failed start left on the host, for the next start, StopSandbox or
// the end of the shim to tear down.
struct FailedStart {
  std::shared_ptr<HostNetwork> network;  // none: no host networking is left
  std::optional<protocol::TaskClient> task;  // the guest agent, when it was reached
  // Ends the agent health monitor of that start, so that a retry runs only its own.
  std::optional<platform::async::CancellationToken> health_monitor{};
};

struct Created {
  CreatedSandbox sandbox;
  std::optional<FailedStart> failed_start{};
};
struct Running {
  // The agent connection; the health monitor swaps in new clients after a reconnect.
  protocol::TaskClient task;
  protocol::AgentClient agent;
  std::set<std::string> container_ids{};
  std::string policy{};  // the pod policy applied to the guest
  // Disk throttling of the overlay drive: a confidential sandbox defers it
  // until its pending containers are created.
  std::uint8_t disk_throttle_deferred = 0;
  std::uint64_t pending_containers = 0;
  vm::DriveRateLimit disk_rate_limit{};  // both zero: no disk limit
  std::shared_ptr<std::atomic<bool>> throttle_applied = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vm::drives::DrivePool> drive_pool{};
  bool network_isolated = false;
  google::protobuf::Timestamp started_at{};  // wall clock when the start completed
  std::string pod_uid{};  // the kubelet's uid of the pod; empty when not known
  // Create's view of the pod: NODE namespace modes join the guest init's
  // namespaces; a confidential sandbox's images are prepared by the guest.
  runtime::v1::NamespaceMode pid_mode = runtime::v1::POD;
  runtime::v1::NamespaceMode ipc_mode = runtime::v1::POD;
  bool confidential = false;
  std::optional<throttle::Limiter> log_limiter{};  // shared by every output stream; none without a log rate
  // What StartSandbox started with and what it set going.
  CreatedSandbox sandbox{};
  std::shared_ptr<HostNetwork> network{};  // none for a network-isolated pod
  std::shared_ptr<portforward::PortForward> port_forward{};  // none when the proxies did not start
  std::optional<std::string> region{};  // the host's, when the instance metadata told it
  std::optional<std::string> zone_id{};
};
struct Stopped {
  std::optional<google::protobuf::Timestamp> started_at{};  // none: the sandbox never ran
};

// Moves only forward: NotCreated, Created, Running, Stopped.
class SandboxState : public std::variant<NotCreated, Created, Running, Stopped> {
 public:
  using variant::variant;

  // The running record; "sandbox not running" before the start, "sandbox
  // stopped" after the stop (both of the other kind).
  SandboxResult<Running*> running();

  // Running: moves the record out and leaves Stopped with its start time.
  // Stopped: nothing, unchanged. Before the start: "sandbox not running".
  SandboxResult<std::optional<Running>> take_running();

  // The start time, in Running and in Stopped after a run.
  std::optional<google::protobuf::Timestamp> started_at() const;
};

using SharedSandboxState = std::shared_ptr<platform::async::Guarded<SandboxState>>;

// What agent-calling handlers answer once the guest is gone.
inline constexpr std::string_view kAgentUnreachable =
    "agent unreachable (VM exited or agent crashed inside the guest VM); check Glowspindle console log for details";

}  // namespace kelvo::shim::sandbox
