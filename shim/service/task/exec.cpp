// Exec: adds an exec process to a running container; Start starts it later.
#include "containerd/events/task.pb.h"
#include "platform/log/logger.hpp"
#include "shim/service/running_sandbox.hpp"
#include "shim/service/task/forward.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;
using platform::ttrpc::Code;

constexpr auto kExecCallCap = std::chrono::seconds(60);

// Forgets the record an Exec wrote before the guest refused it, unless a
// later Exec of the same key has replaced it meanwhile.
Awaitable<void> forget_refused(Service& service, const TaskKey& key, const TaskRecord& written) {
  auto tasks = co_await service.task_tables.records.lock();
  const auto found = tasks->find(key);
  if (found == tasks->end()) co_return;
  const TaskRecord& kept = found->second;
  if (kept.stdin_path == written.stdin_path && kept.stdout_path == written.stdout_path &&
      kept.stderr_path == written.stderr_path && kept.terminal == written.terminal) {
    tasks->erase(found);
  }
}

}  // namespace

Awaitable<TtrpcResult<Service::Empty>> Service::exec(const RequestContext& context, api::ExecProcessRequest request) {
  log::info(kServiceLogTarget, "Exec: id={} exec_id={} terminal={} stdin={} stdout={} stderr={}", request.id(),
            request.exec_id(), request.terminal(), request.stdin(), request.stdout(), request.stderr());
  if (agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  const TaskKey key(request.id(), request.exec_id());
  const bool duplicate = (co_await task_tables.exit_senders.lock())->contains(key);
  if (duplicate) {
    co_return std::unexpected(
        ttrpc_status_new(Code::AlreadyExists, "exec id " + request.exec_id() + " already exists").to_ttrpc());
  }

  std::optional<TaskRecord> written;
  if (!request.stdin().empty() || !request.stdout().empty() || !request.stderr().empty()) {
    written.emplace(request.stdin(), request.stdout(), request.stderr(), request.terminal());
    co_await task_tables.insert_task(key, *written);
  }
  auto client = co_await running_task_client(shim->state);
  if (!client) co_return std::unexpected(client.error().to_ttrpc());
  auto accepted = co_await client->exec(agent_call_timeout(context, kExecCallCap), request);
  if (!accepted) {
    // Refused probes with fresh ids would otherwise fill the table for the sandbox's life.
    if (written) co_await forget_refused(*this, key, *written);
    co_return std::unexpected(agent_error_status(accepted.error()).to_ttrpc());
  }

  auto [sender, receiver] = exit_watch::channel();
  co_await task_tables.insert_exit_receiver(key, std::move(receiver));
  co_await task_tables.insert_exit_sender(key, std::move(sender));
  log::info(kServiceLogTarget, "Exec: publishing TaskExecAdded for {}", key.display());
  containerd::events::TaskExecAdded event;
  event.set_container_id(request.id());
  event.set_exec_id(request.exec_id());
  co_await publish("/tasks/exec-added", event);
  co_return Empty();
}

}  // namespace kelvo::shim::service::task
