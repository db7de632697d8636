#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/events/event_publisher.hpp"
#include "shim/sandbox/oom_watchers.hpp"
#include "shim/sandbox/sandbox_events.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/throttle/throttle_limiters.hpp"

// Out-of-memory kills in the guest and on the host, reported to containerd
// as "/tasks/oom", at most once per kill count of a container.
namespace kelvo::shim::service::task {

inline constexpr std::string_view kOomLogTarget = "kelvo_sandbox_shim::oom";

// Publishes a TaskOOM for `container_id`; false, logged, when containerd does not take it.
platform::Awaitable<bool> publish_task_oom(std::shared_ptr<events::EventPublisher> publisher,
                                           std::string namespace_name, std::string container_id);

// Publishes when `oom_kill` is above the last published count (an unknown
// count: one more than that) and then records it; true when it published.
// Decisions are taken one at a time across the shim.
platform::Awaitable<bool> publish_oom_if_new(sandbox::SandboxEvents record, std::string container_id,
                                             std::optional<std::uint64_t> oom_kill);

// The container's OOM-kill count from the guest's statistics; nothing, logged, when the guest has none.
platform::Awaitable<std::optional<std::uint64_t>> guest_oom_kill_count(protocol::TaskClient client,
                                                                       std::string container_id);

// The exit monitor's check of a container's init process that ended with 137.
platform::Awaitable<void> attribute_oom_kill_at_exit(sandbox::SandboxEvents record, protocol::TaskClient client,
                                                     std::string container_id);

// What the host watcher watches: the VM monitor's cgroup, reported against the sandbox.
struct HostOomWatch {
  HostOomWatch(std::string sandbox, std::string namespace_of_events,
               std::shared_ptr<events::EventPublisher> event_publisher, std::uint32_t vm_monitor_pid,
               shared_types::HostPaths host_paths)
      : sandbox_id(std::move(sandbox)),
        namespace_name(std::move(namespace_of_events)),
        publisher(std::move(event_publisher)),
        pid(vm_monitor_pid),
        paths(std::move(host_paths)) {}

  std::string sandbox_id;
  std::string namespace_name;
  std::shared_ptr<events::EventPublisher> publisher;
  std::uint32_t pid;
  shared_types::HostPaths paths;
};

// Publishes a TaskOOM for the sandbox each time the OOM-kill count of the VM
// monitor's cgroup rises; ends, logged, at its first error.
platform::Awaitable<void> watch_host_oom(HostOomWatch watch);

// What the guest watcher needs.
struct GuestOomWatch {
  GuestOomWatch(protocol::AgentClient agent_client, protocol::TaskClient task_client,
                sandbox::SharedSandboxState sandbox_state, sandbox::SandboxEvents publish_record,
                throttle::Limiter event_throttle, platform::async::CancellationToken agent_dead)
      : agent(std::move(agent_client)),
        task(std::move(task_client)),
        state(std::move(sandbox_state)),
        record(std::move(publish_record)),
        throttle(std::move(event_throttle)),
        guest_dead(std::move(agent_dead)) {}

  protocol::AgentClient agent;
  protocol::TaskClient task;
  sandbox::SharedSandboxState state;
  sandbox::SandboxEvents record;
  throttle::Limiter throttle;  // the sandbox's "oom" limiter
  platform::async::CancellationToken guest_dead;
};

// Publishes the OOM kills the guest agent reports for the sandbox's
// containers, until the guest is gone or its stream ends.
platform::Awaitable<void> watch_oom_events(GuestOomWatch watch);

// The two watchers as the sandbox start sets them going, each a detached
// task that the shim's exit also ends.
std::shared_ptr<sandbox::OomWatchers> task_oom_watchers();

}  // namespace kelvo::shim::service::task
