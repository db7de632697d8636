#pragma once

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::shim::vm {

// What the VM layer runs on: the host's paths, the pool for blocking work and
// the clock its waits use.
struct VmServices {
  VmServices(shared_types::HostPaths host_paths, platform::async::BlockingPool& blocking_pool,
             platform::async::Clock& timer_clock)
      : paths(std::move(host_paths)), pool(&blocking_pool), clock(&timer_clock) {}

  shared_types::HostPaths paths;
  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
};

}  // namespace kelvo::shim::vm
