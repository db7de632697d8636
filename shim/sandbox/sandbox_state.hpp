#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/guarded.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/vm/api_records.hpp"
#include "shim/vm/drives/drive_pool.hpp"

// The sandbox's life-cycle state, shared by every Sandbox and Task handler
// behind the sandbox-state lock.
namespace kelvo::shim::sandbox {

struct NotCreated {};
struct Created {};
struct Running {
  // The agent connection; the health monitor swaps in new clients after a reconnect.
  protocol::TaskClient task;
  protocol::AgentClient agent;
  std::set<std::string> container_ids;
  std::string policy;  // the pod policy applied to the guest
  // Disk throttling of the overlay drive: a confidential sandbox defers it
  // until its pending containers are created.
  std::uint8_t disk_throttle_deferred = 0;
  std::uint64_t pending_containers = 0;
  vm::DriveRateLimit disk_rate_limit{};  // both zero: no disk limit
  std::shared_ptr<std::atomic<bool>> throttle_applied = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<vm::DrivePool> drive_pool{};
  bool network_isolated = false;
  std::string pod_uid{};  // the kubelet's uid of the pod; empty when not known
};
struct Stopped {};

using SandboxState = std::variant<NotCreated, Created, Running, Stopped>;
using SharedSandboxState = std::shared_ptr<platform::async::Guarded<SandboxState>>;

// What agent-calling handlers answer once the guest is gone.
inline constexpr std::string_view kAgentUnreachable =
    "agent unreachable (VM exited or agent crashed inside the guest VM); check Glowspindle console log for details";

}  // namespace kelvo::shim::sandbox
