#pragma once

#include <memory>
#include <optional>

#include "platform/async/spawn.hpp"
#include "shim/sandbox/host_networking.hpp"
#include "shim/sandbox/host_rlimits.hpp"
#include "shim/sandbox/instance_metadata.hpp"
#include "shim/sandbox/oom_watchers.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/uid_alloc/uid_alloc.hpp"

namespace kelvo::shim::sandbox {

// What the sandbox holds and calls on the host beside its VM.
struct SandboxHost {
  const uid_alloc::UidLease uid_lease;  // released when the shim object goes
  const HostRlimits rlimits;
  const std::shared_ptr<HostNetworking> networking;
  const std::shared_ptr<throttle::ThrottleRegistry> throttle;
  // Ends with the shutdown.
  std::optional<platform::async::TaskHandle> throttle_report;
  // Builds the clients of the host's instance metadata service.
  const InstanceMetadataFactory instance_metadata;
  const std::shared_ptr<OomWatchers> oom_watchers;
};

}  // namespace kelvo::shim::sandbox
