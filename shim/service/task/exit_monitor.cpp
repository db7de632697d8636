#include "shim/service/task/exit_monitor.hpp"

#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "containerd/events/task.pb.h"
#include "platform/async/timeout.hpp"
#include "platform/log/logger.hpp"
#include "protocol/timestamp.hpp"
#include "shared-types/container_id.hpp"
#include "shim/service/task/forward.hpp"
#include "shim/service/task/oom.hpp"

namespace kelvo::shim::service::task {

namespace {

namespace log = platform::log;

// 128 + SIGKILL: how a process the kernel's OOM killer ended exits.
constexpr std::uint32_t kKilledExitStatus = 137;

// The guest's report of the exit, or the synthetic one once it cannot give it.
Awaitable<exit_watch::Exit> wait_for_exit(MonitorHandoff& handoff) {
  using namespace boost::asio::experimental::awaitable_operators;
  api::WaitRequest request;
  request.set_id(handoff.key.id);
  request.set_exec_id(handoff.key.exec);
  auto outcome = co_await (handoff.task.wait(protocol::Context(), request) || handoff.guest_dead.cancelled());
  const auto key = handoff.key.display();
  if (outcome.index() == 1) {
    log::error(kServiceLogTarget,
               "exit monitor: guest can no longer serve RPCs, failing {} (VM died, or the agent crashed inside the "
               "guest: possible OOM or panic; check Glowspindle console log)",
               key);
    co_return synthetic_exit(*handoff.clock);
  }
  auto& replied = std::get<0>(outcome);
  if (!replied) {
    log::error(kServiceLogTarget, "exit monitor: agent wait failed for {}: {}", key, replied.error().to_string());
    co_return synthetic_exit(*handoff.clock);
  }
  co_return std::move(*replied);
}

Awaitable<void> drain_output(MonitorHandoff& handoff) {
  const auto key = handoff.key.display();
  log::info(kServiceLogTarget, "exit monitor: draining stream_logs for {}", key);
  auto drained = co_await platform::async::with_timeout(*handoff.clock, kDrainDeadline, handoff.output->handle.join());
  if (drained) co_return;
  log::warn(kServiceLogTarget, "exit monitor: stream_logs drain timed out for {}, aborting", key);
  handoff.output->abort.cancel();
}

Awaitable<void> copy_back_termination_log(MonitorHandoff& handoff) {
  const auto& id = handoff.key.id;
  sr::ReadTerminationLogRequest request;
  request.set_container_id(id);
  auto read = co_await handoff.agent.read_termination_log(
      protocol::Context(std::chrono::nanoseconds(kTerminationLogCallDeadline).count()), request);
  if (!read) {
    log::info(kServiceLogTarget, "exit monitor: read termination log for {}: {}", id, read.error().to_string());
    co_return;
  }
  if (read->content().empty()) co_return;
  const auto& target = *handoff.termination_log;
  // The pod root ends with a separator already.
  const auto shown = (std::filesystem::path(target.root->path()) / target.path.path()).native();
  // File-system work (an fsync among it) belongs on the blocking pool.
  auto copy = [target, content = std::string(termination_log_tail(read->content()))] {
    return write_termination_log(target, content);
  };
  auto written = co_await handoff.pool->run(std::move(copy));
  if (!written) {
    log::error(kServiceLogTarget, "exit monitor: write termination log to {}: {}", shown, written.error().to_string());
    co_return;
  }
  log::info(kServiceLogTarget, "exit monitor: copied termination log ({} bytes) to {}", *written, shown);
}

// A container's init process that the guest killed with 137 may have run out
// of memory: its "/tasks/oom" goes out before its "/tasks/exit".
Awaitable<void> check_oom_kill(MonitorHandoff& handoff, std::uint32_t exit_status) {
  if (!handoff.key.exec.empty() || handoff.guest_dead.is_cancelled()) co_return;
  if (auto checked = shared_types::ContainerId::parse(handoff.key.id); !checked) {
    log::warn(kServiceLogTarget, "exit monitor: skipping OOM check for {}: {}", handoff.key.id,
              checked.error().to_string());
    co_return;
  }
  if (exit_status != kKilledExitStatus) co_return;
  co_await attribute_oom_kill_at_exit(handoff.events, handoff.task, handoff.key.id);
}

}  // namespace

exit_watch::Exit synthetic_exit(const platform::async::Clock& clock) {
  exit_watch::Exit exit;
  exit.set_exit_status(kSyntheticExitStatus);
  *exit.mutable_exited_at() = protocol::timestamp_of(clock.system_now());
  return exit;
}

Awaitable<void> exit_monitor(std::shared_ptr<MonitorHandoff> handoff) {
  const auto key = handoff->key.display();
  auto exit = co_await wait_for_exit(*handoff);
  handoff->process_exited.cancel();
  log::info(kServiceLogTarget, "exit monitor: process exited key={} status={}", key, exit.exit_status());
  if (handoff->output) co_await drain_output(*handoff);
  if (handoff->termination_log) co_await copy_back_termination_log(*handoff);
  co_await handoff->start_published.receive();
  co_await check_oom_kill(*handoff, exit.exit_status());

  containerd::events::TaskExit event;
  event.set_container_id(handoff->key.id);
  event.set_id(handoff->key.exec.empty() ? handoff->key.id : handoff->key.exec);
  event.set_pid(0);
  event.set_exit_status(exit.exit_status());
  if (exit.has_exited_at()) *event.mutable_exited_at() = exit.exited_at();
  co_await publish_event(handoff->events, "/tasks/exit", event);

  {
    auto sender = std::move(handoff->exit);
    exit_watch::publish(sender, std::move(exit));
  }
  log::info(kServiceLogTarget, "exit monitor: done for {}", key);
}

}  // namespace kelvo::shim::service::task
