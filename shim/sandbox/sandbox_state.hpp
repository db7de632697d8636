#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/async/guarded.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"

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
};
struct Stopped {};

using SandboxState = std::variant<NotCreated, Created, Running, Stopped>;
using SharedSandboxState = std::shared_ptr<platform::async::Guarded<SandboxState>>;

// What agent-calling handlers answer once the guest is gone.
inline constexpr std::string_view kAgentUnreachable =
    "agent unreachable (VM exited or agent crashed inside the guest VM); check Glowspindle console log for details";

}  // namespace kelvo::shim::sandbox
