#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/spawn.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/sandbox/sandbox_events.hpp"
#include "shim/service/task/exit_watch.hpp"
#include "shim/service/task/task_key.hpp"
#include "shim/service/task/termination_log.hpp"

// The one place that learns a guest process has ended: it publishes
// "/tasks/exit" and completes the process's exit watch, exactly once.
namespace kelvo::shim::service::task {

inline constexpr auto kDrainDeadline = std::chrono::seconds(5);
inline constexpr auto kTerminationLogCallDeadline = std::chrono::seconds(5);
// The status of a process whose exit the guest can no longer report.
inline constexpr std::uint32_t kSyntheticExitStatus = 137;

// A process's output streaming task.
struct OutputTask {
  OutputTask(platform::async::TaskHandle task, platform::async::CancellationToken abort_token)
      : handle(std::move(task)), abort(std::move(abort_token)) {}

  platform::async::TaskHandle handle;
  platform::async::CancellationToken abort;  // the task's own token
};

// What Start hands to the monitor of the process it started.
struct MonitorHandoff {
  MonitorHandoff(sandbox::SandboxEvents sandbox_events, platform::async::CancellationToken guest_gone,
                 platform::async::BlockingPool& blocking_pool, platform::async::Clock& timer_clock,
                 protocol::TaskClient task_client, protocol::AgentClient agent_client, TaskKey process,
                 platform::async::OneshotReceiver<std::monostate> start_published_signal,
                 exit_watch::Sender exit_sender)
      : events(std::move(sandbox_events)),
        guest_dead(std::move(guest_gone)),
        pool(&blocking_pool),
        clock(&timer_clock),
        task(std::move(task_client)),
        agent(std::move(agent_client)),
        key(std::move(process)),
        start_published(std::move(start_published_signal)),
        exit(std::move(exit_sender)) {}

  sandbox::SandboxEvents events;
  // Once cancelled, the guest can no longer report the exit.
  platform::async::CancellationToken guest_dead;
  platform::async::BlockingPool* pool;  // the termination log's copy-back
  platform::async::Clock* clock;
  protocol::TaskClient task;
  protocol::AgentClient agent;
  TaskKey key;
  // Fired, or dropped, once Start has published the process's start event.
  platform::async::OneshotReceiver<std::monostate> start_published;
  exit_watch::Sender exit;
  std::optional<OutputTask> output;
  std::optional<TerminationLogTarget> termination_log;
  // Cancelled as soon as the exit is known, before the drain: an output task
  // that kept a broken stream's pipe open lets go on it.
  platform::async::CancellationToken process_exited;
};

// The exit of a process whose exit the guest can no longer report: 137, now.
exit_watch::Exit synthetic_exit(const platform::async::Clock& clock);

// Runs the monitor to its end; nobody awaits it.
platform::Awaitable<void> exit_monitor(std::shared_ptr<MonitorHandoff> handoff);

}  // namespace kelvo::shim::service::task
