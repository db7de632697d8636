#pragma once

#include <memory>
#include <string>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "registry/image_reference.hpp"
#include "shim/host_image/image_drives.hpp"
#include "shim/sandbox/sandbox_state.hpp"

namespace kelvo::shim::host_image {

// What an image load reaches of the sandbox it loads into: its state (for the
// drive pool and the agent client), the images it has mounted, and what the
// task service runs with.
struct LoadContext {
  sandbox::SharedSandboxState state;
  std::string containerd_address;
  SharedImageDrives image_drives;
  platform::async::BlockingPool* pool;
  platform::async::Clock* clock;
  std::shared_ptr<const registry::ReferenceParser> reference_parser;
};

}  // namespace kelvo::shim::host_image
