#pragma once

#include <memory>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "shim/sandbox/kelvo_sandbox_shim.hpp"
#include "shim/service/sandbox_images.hpp"

namespace kelvo::shim::service {

// What the task and the extension service are built over; the entry builds
// one record and hands it to both.
struct ServiceDependencies {
  const std::shared_ptr<sandbox::KelvoSandboxShim> shim;
  // Shared by the task service's Create and the extension service's LoadImage.
  const std::shared_ptr<SandboxImages> images;
  // Opens and writes the stdio pipes; runs the image loads.
  platform::async::BlockingPool* const pool;
  // The watchdogs', the exit monitors', the output limiter's and LoadImage's
  // time; tests swap in their own.
  platform::async::Clock* clock = &platform::async::real_clock();
};

}  // namespace kelvo::shim::service
