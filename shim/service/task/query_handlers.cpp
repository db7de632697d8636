// State, Pids, Stats, Wait and Connect.
#include <unistd.h>

#include "platform/log/logger.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/exit_monitor.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;
namespace types = containerd::v1::types;

constexpr std::string_view kShimVersion = "0.2.0";

api::StateResponse synthetic_state(const std::string& id, types::Status status, std::uint32_t exit_status) {
  api::StateResponse state;
  state.set_id(id);
  state.set_status(status);
  state.set_exit_status(exit_status);
  return state;
}

api::WaitResponse lost_exit_reply() {
  api::WaitResponse exit;
  exit.set_exit_status(kSyntheticExitStatus);
  return exit;
}

}  // namespace

Awaitable<std::uint32_t> Service::vm_monitor_pid() {
  auto backend = co_await shim->vm.backend->lock();
  const auto process = (*backend)->process();
  co_return process ? process->pid : 0;
}

Awaitable<TtrpcResult<api::StateResponse>> Service::state(const RequestContext& context, api::StateRequest request) {
  if (agent_dead()) {
    log::info(kServiceLogTarget, "State: id={} VM/agent dead, returning STOPPED", request.id());
    co_return synthetic_state(request.id(), types::STOPPED, kSyntheticExitStatus);
  }
  auto client = co_await running_task_client(shim->state);
  if (!client) {
    log::info(kServiceLogTarget, "State: id={} agent not connected, returning CREATED", request.id());
    co_return synthetic_state(request.id(), types::CREATED, 0);
  }
  auto reply = co_await client->state(agent_call_timeout(context, kQueryCallCap), request);
  if (!reply) co_return std::unexpected(agent_error_status(reply.error()).to_ttrpc());
  log::info(kServiceLogTarget, "State: id={} exec_id={} status={} pid={} exit_status={}", reply->id(), reply->exec_id(),
            types::Status_Name(reply->status()), reply->pid(), reply->exit_status());
  co_return std::move(*reply);
}

Awaitable<TtrpcResult<api::PidsResponse>> Service::pids(const RequestContext&, api::PidsRequest) {
  const std::uint32_t pid = co_await vm_monitor_pid();
  api::PidsResponse reply;
  reply.add_processes()->set_pid(pid);
  co_return reply;
}

Awaitable<TtrpcResult<api::StatsResponse>> Service::stats(const RequestContext& context, api::StatsRequest request) {
  co_return co_await forward(*this, context, request, &protocol::TaskClient::stats);
}

Awaitable<TtrpcResult<api::WaitResponse>> Service::wait(const RequestContext& context, api::WaitRequest request) {
  log::info(kServiceLogTarget, "Wait: id={} exec_id={}", request.id(), request.exec_id());
  const TaskKey key(request.id(), request.exec_id());
  std::optional<exit_watch::Receiver> receiver;
  {
    auto table = co_await task_tables.exit_receivers.lock();
    if (auto found = table->find(key); found != table->end()) receiver = found->second;
  }
  if (receiver) {
    auto exit = co_await exit_watch::wait(std::move(*receiver));
    if (!exit) {
      // Deleted before it started, or its registration was replaced: no exit
      // was ever seen, so report it as killed rather than as a clean exit.
      log::warn(kServiceLogTarget, "Wait: exit watch for {} closed without an exit, returning synthetic exit",
                key.display());
      co_return lost_exit_reply();
    }
    log::info(kServiceLogTarget, "Wait: exit received for key={} status={}", key.display(), exit->exit_status());
    co_return std::move(*exit);
  }

  log::warn(kServiceLogTarget, "Wait: no exit watch for {}, falling back to agent", key.display());
  if (agent_dead()) {
    log::warn(kServiceLogTarget, "Wait: agent unreachable, returning synthetic exit");
    co_return lost_exit_reply();
  }
  auto client = co_await running_task_client(shim->state);
  if (!client) {
    log::warn(kServiceLogTarget, "Wait: sandbox not running, returning synthetic exit");
    co_return lost_exit_reply();
  }
  // The caller's own deadline: an exit may be far off.
  auto reply = co_await client->wait(protocol::Context(context.timeout.count()), request);
  if (!reply) co_return std::unexpected(agent_error_status(reply.error()).to_ttrpc());
  co_return std::move(*reply);
}

Awaitable<TtrpcResult<api::ConnectResponse>> Service::connect(const RequestContext&, api::ConnectRequest) {
  const std::uint32_t pid = co_await vm_monitor_pid();
  api::ConnectResponse reply;
  reply.set_shim_pid(static_cast<std::uint32_t>(::getpid()));
  reply.set_task_pid(pid);
  reply.set_version(std::string(kShimVersion));
  co_return reply;
}

}  // namespace kelvo::shim::service::task
