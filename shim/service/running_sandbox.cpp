#include "shim/service/running_sandbox.hpp"

#include <string>
#include <variant>

#include "shim/sandbox/state_texts.hpp"

namespace kelvo::shim::service {

HandlerError not_running(const sandbox::SandboxState& state) {
  return HandlerError::shim(
      std::string(std::holds_alternative<sandbox::Stopped>(state) ? kSandboxStopped : kSandboxNotRunning));
}

HandlerError agent_unreachable() { return HandlerError::generic(std::string(sandbox::kAgentUnreachable)); }

protocol::Context agent_call_timeout(const platform::ttrpc::RequestContext& context, std::chrono::nanoseconds cap) {
  return protocol::Context::capped(context.timeout.count(), cap);
}

platform::Awaitable<ServiceResult<protocol::AgentClient>> running_agent_client(
    const sandbox::SharedSandboxState& state) {
  auto locked = co_await state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  co_return running->agent;
}

platform::Awaitable<ServiceResult<protocol::TaskClient>> running_task_client(const sandbox::SharedSandboxState& state) {
  auto locked = co_await state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*locked);
  if (running == nullptr) co_return std::unexpected(not_running(*locked));
  co_return running->task;
}

}  // namespace kelvo::shim::service
