#pragma once

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "shared-types/host_paths.hpp"

namespace kelvo::cri_proxy::device_plugin {

// Where the device plugin finds the host, time and blocking threads; tests
// replace the clock and the host.
class Environment {
 public:
  explicit Environment(platform::async::BlockingPool& pool, platform::async::Clock& clock = platform::async::real_clock(),
                       shared_types::HostPaths paths = shared_types::HostPaths())
      : pool(&pool), clock(&clock), paths(std::move(paths)) {}

  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
  shared_types::HostPaths paths;
};

}  // namespace kelvo::cri_proxy::device_plugin
