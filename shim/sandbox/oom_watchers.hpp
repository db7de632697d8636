#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/cancellation.hpp"
#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shared-types/host_paths.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/sandbox/sandbox_events.hpp"
#include "shim/sandbox/sandbox_state.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace kelvo::shim::sandbox {

// What the OOM watchers see of their sandbox.
struct OomWatchedSandbox {
  shared_types::SandboxId id;
  SandboxEvents events;
  SharedSandboxState state;
  shared_types::HostPaths paths;
  platform::async::CancellationToken guest_dead;  // the guest is gone
  platform::async::CancellationToken shutdown;    // the shim's exit, which ends the watchers
};

// The Task service's OOM watchers, which the sandbox start sets going as
// detached tasks once the guest is set up.
class OomWatchers {
 public:
  virtual ~OomWatchers() = default;

  // The guest's OOM stream, its events admitted by `throttle` (the "oom" limiter).
  virtual void start_guest_watcher(const boost::asio::any_io_executor& executor, const OomWatchedSandbox& sandbox,
                                   protocol::AgentClient agent, protocol::TaskClient task,
                                   throttle::Limiter throttle) = 0;
  // The OOM kills in the cgroup of the VM monitor `vm_pid`.
  virtual void start_host_watcher(const boost::asio::any_io_executor& executor, const OomWatchedSandbox& sandbox,
                                  std::uint32_t vm_pid) = 0;
};

}  // namespace kelvo::shim::sandbox
