#pragma once

#include <chrono>

#include "platform/async/asio.hpp"
#include "platform/ttrpc/service.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/service/handler_error.hpp"

// What the handlers read of the running sandbox's record, and how they call the guest.
namespace kelvo::shim::service {

// Handlers that forward a request cap its deadline at this.
inline constexpr auto kQueryCallCap = std::chrono::seconds(5);

// What a handler answers once the guest is gone, unless it has a synthetic reply.
HandlerError agent_unreachable();

// What a handler answers while the sandbox is in `state`, which is not Running.
HandlerError not_running(const sandbox::SandboxState& state);

// Clones of the running sandbox's clients; "sandbox not running" or
// "sandbox stopped" otherwise. The state lock is not held on return.
platform::Awaitable<ServiceResult<protocol::AgentClient>> running_agent_client(
    const sandbox::SharedSandboxState& state);
platform::Awaitable<ServiceResult<protocol::TaskClient>> running_task_client(const sandbox::SharedSandboxState& state);

// The deadline of a call forwarded to the guest: the caller's own timeout
// when it lies below `cap`, `cap` otherwise.
protocol::Context agent_call_timeout(const platform::ttrpc::RequestContext& context, std::chrono::nanoseconds cap);

}  // namespace kelvo::shim::service
