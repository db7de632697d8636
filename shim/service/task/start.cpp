// Start: the guest starts the process; the host connects its stdio, starts
// its output and stdin streams, publishes the start and leaves an exit
// monitor that reports the exit.
#include "containerd/events/task.pb.h"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "platform/log/logger.hpp"
#include "shim/service/task/disk_throttle.hpp"
#include "shim/service/task/exit_monitor.hpp"
#include "shim/service/task/forward.hpp"
#include "shim/service/task/output_stream.hpp"
#include "shim/service/task/stdin_stream.hpp"
#include "shim/service/task/stdio_pipe.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;

constexpr auto kStartCallCap = std::chrono::seconds(120);

// What Start copies out of the running sandbox.
struct StartClients {
  StartClients(protocol::TaskClient task_client, protocol::AgentClient agent_client,
               std::optional<throttle::Limiter> log_limiter)
      : task(std::move(task_client)), agent(std::move(agent_client)), limiter(std::move(log_limiter)) {}

  protocol::TaskClient task;
  protocol::AgentClient agent;
  std::optional<throttle::Limiter> limiter;
};

Awaitable<ServiceResult<StartClients>> start_clients(Service& service) {
  auto state = co_await service.shim->state->lock();
  const auto* running = std::get_if<sandbox::Running>(&*state);
  if (running == nullptr) co_return std::unexpected(not_running(*state));
  co_return StartClients(running->task, running->agent, running->log_limiter);
}

HandlerError missing_sender(const TaskKey& key) {
  return HandlerError::shim("missing exit sender for key " + key.display());
}

HandlerError missing_watch(const TaskKey& key) {
  return HandlerError::shim("missing exit watch for key " + key.display());
}

// What Start would miss after the guest started the process, checked while
// nothing has happened yet: a process started in the guest must always get
// its exit monitor, and a repeated Start must not reach the guest.
Awaitable<ServiceResult<void>> check_exit_watch(Service& service, const TaskKey& key) {
  const bool has_sender = (co_await service.task_tables.exit_senders.lock())->contains(key);
  if (!has_sender) co_return std::unexpected(missing_sender(key));
  if (!key.exec.empty()) co_return ServiceResult<void>();
  const bool has_receiver = (co_await service.task_tables.exit_receivers.lock())->contains(key);
  if (!has_receiver) co_return std::unexpected(missing_watch(key));
  co_return ServiceResult<void>();
}

// The open pipe of one stdio path; a "binary://" file is remembered for the task's Delete.
Awaitable<ServiceResult<StdioPipe>> open_pipe(Service& service, const TaskKey& key, std::string path,
                                              platform::async::TimePoint deadline, std::string_view which) {
  if (auto file = binary_pipe_file(service.host_paths, path)) {
    auto files = co_await service.task_tables.binary_files.lock();
    auto& remembered = (*files)[key];
    if (std::find(remembered.begin(), remembered.end(), *file) == remembered.end()) remembered.push_back(*file);
  }
  PipeOpening opening(*service.pool, *service.clock, service.host_paths, deadline);
  auto opened = co_await open_stdio_pipe(std::move(opening), std::move(path));
  if (!opened) {
    co_return std::unexpected(HandlerError::shim(fmt::format("open {} fifo: {}", which, opened.error().to_string())));
  }
  co_return std::move(*opened);
}

// The process's stdio, when Create or Exec recorded any: its pipes, its
// stdin task and its output task, whose handle goes to the exit monitor.
Awaitable<ServiceResult<void>> connect_stdio(Service& service, MonitorHandoff& monitor, const StartClients& clients,
                                             platform::async::TimePoint deadline) {
  const TaskKey& key = monitor.key;
  std::optional<TaskRecord> record;
  {
    auto tasks = co_await service.task_tables.records.lock();
    if (auto found = tasks->find(key); found != tasks->end()) {
      record.emplace(std::move(found->second));
      tasks->erase(found);
    }
  }
  if (!record) co_return ServiceResult<void>();
  monitor.termination_log = std::move(record->termination_log);
  log::info(kServiceLogTarget, "Start: opening host pipes for key={} stdin={} stdout={} stderr={}", key.display(),
            record->stdin_path, record->stdout_path, record->stderr_path);
  auto out = co_await open_pipe(service, key, record->stdout_path, deadline, "stdout");
  if (!out) co_return std::unexpected(std::move(out.error()));
  std::optional<StdioPipe> err;
  if (!record->terminal && !record->stderr_path.empty()) {
    auto opened = co_await open_pipe(service, key, record->stderr_path, deadline, "stderr");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    err = std::move(*opened);
  }

  const auto executor = co_await boost::asio::this_coro::executor;
  if (!record->stdin_path.empty()) {
    platform::async::spawn(executor, service.shim->signals.shutdown, "stdin stream",
                           forward_stdin(StdinHandoff(clients.agent, key, record->stdin_path, *service.pool)));
  }
  OutputHandoff output(key, clients.agent, std::move(*out), std::move(err), clients.limiter, *service.pool,
                       *service.clock);
  output.process_exited = monitor.process_exited;
  if (key.exec.empty()) {
    auto receivers = co_await service.task_tables.exit_receivers.lock();
    const auto found = receivers->find(key);
    if (found == receivers->end()) co_return std::unexpected(missing_watch(key));
    output.exit = found->second;
  }

  log::info(kServiceLogTarget, "Start: spawning output streaming for key={}", key.display());
  // Its own token, so that the exit monitor can abort it; exec streams run under a child of it.
  auto abort = service.shim->signals.shutdown.child();
  auto streaming = key.exec.empty()
                       ? platform::async::spawn(executor, abort, "output streaming", stream_logs(std::move(output)))
                       : platform::async::spawn(executor, abort, "output streaming",
                                                stream_exec_output(std::move(output), abort.child()));
  monitor.output.emplace(std::move(streaming), std::move(abort));
  co_return ServiceResult<void>();
}

Awaitable<void> publish_start(Service& service, const TaskKey& key, std::uint32_t pid) {
  if (key.exec.empty()) {
    log::info(kServiceLogTarget, "Start: publishing TaskStart for {}", key.id);
    containerd::events::TaskStart event;
    event.set_container_id(key.id);
    event.set_pid(pid);
    co_await service.publish("/tasks/start", event);
  } else {
    log::info(kServiceLogTarget, "Start: publishing TaskExecStarted for {}", key.display());
    containerd::events::TaskExecStarted event;
    event.set_container_id(key.id);
    event.set_exec_id(key.exec);
    event.set_pid(pid);
    co_await service.publish("/tasks/exec-started", event);
  }
}

}  // namespace

Awaitable<TtrpcResult<api::StartResponse>> Service::start(const RequestContext& context, api::StartRequest request) {
  log::info(kServiceLogTarget, "Start: id={} exec_id={}", request.id(), request.exec_id());
  if (agent_dead()) co_return std::unexpected(agent_unreachable().to_ttrpc());
  auto cap = apply_cpu_cap;
  co_await pool->run(std::move(cap));

  auto deferred = co_await disk_throttle_deferred(shim->state);
  if (!deferred) co_return std::unexpected(deferred.error().to_ttrpc());
  if (!*deferred) {
    auto applied = co_await apply_disk_throttle(shim->state, shim->vm.backend);
    if (!applied) co_return std::unexpected(applied.error().to_ttrpc());
  }
  auto clients = co_await start_clients(*this);
  if (!clients) co_return std::unexpected(clients.error().to_ttrpc());
  const TaskKey key(request.id(), request.exec_id());
  auto checked = co_await check_exit_watch(*this, key);
  if (!checked) co_return std::unexpected(checked.error().to_ttrpc());

  const auto call = agent_call_timeout(context, kStartCallCap);
  const auto deadline = clock->now() + std::chrono::nanoseconds(call.timeout_nano);
  auto started = co_await clients->task.start(call, request);
  if (!started) co_return std::unexpected(agent_error_status(started.error()).to_ttrpc());

  // The guest runs the process now: from here on it gets its exit monitor whatever else fails.
  std::optional<exit_watch::Sender> sender;
  {
    auto senders = co_await task_tables.exit_senders.lock();
    if (auto found = senders->find(key); found != senders->end()) {
      sender.emplace(std::move(found->second));
      senders->erase(found);
    }
  }
  // Only a concurrent Start or Delete of the same process gets here; the monitor is theirs.
  if (!sender) co_return std::unexpected(missing_sender(key).to_ttrpc());
  auto [published, start_published] = platform::async::oneshot<std::monostate>();
  auto monitor = std::make_shared<MonitorHandoff>(shim->events, shim->signals.guest_dead, *shim->services.pool, *clock,
                                                  clients->task, clients->agent, key, std::move(start_published),
                                                  std::move(*sender));
  auto connected = co_await connect_stdio(*this, *monitor, *clients, deadline);
  // A process whose stdio failed is not reported started; its monitor still reports the exit.
  if (connected) co_await publish_start(*this, key, started->pid());
  std::move(published).send(std::monostate());
  const auto executor = co_await boost::asio::this_coro::executor;
  platform::async::spawn(executor, shim->signals.shutdown, "exit monitor", exit_monitor(std::move(monitor)));
  if (!connected) co_return std::unexpected(connected.error().to_ttrpc());
  co_return std::move(*started);
}

}  // namespace kelvo::shim::service::task
