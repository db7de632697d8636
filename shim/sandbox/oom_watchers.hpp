#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>

#include "protocol/agent_ttrpc.hpp"
#include "protocol/task_ttrpc.hpp"
#include "shim/throttle/throttle_limiters.hpp"

namespace kelvo::shim::sandbox {

class KelvoSandboxShim;

// The Task service's OOM watchers, which the sandbox start sets going as
// detached tasks once the guest is set up.
class OomWatchers {
 public:
  virtual ~OomWatchers() = default;

  // The guest's OOM stream, its events admitted by `throttle` (the "oom" limiter).
  virtual void start_guest_watcher(const boost::asio::any_io_executor& executor, KelvoSandboxShim& shim,
                                   protocol::AgentClient agent, protocol::TaskClient task,
                                   throttle::Limiter throttle) = 0;
  // The OOM kills in the cgroup of the VM monitor `vm_pid`.
  virtual void start_host_watcher(const boost::asio::any_io_executor& executor, KelvoSandboxShim& shim,
                                  std::uint32_t vm_pid) = 0;
};

}  // namespace kelvo::shim::sandbox
