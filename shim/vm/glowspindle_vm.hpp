#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/runtime_config.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/guarded.hpp"
#include "platform/process/child.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch_state.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm {

// One sandbox's Glowspindle VM monitor, reached only through the backend's
// async mutex (backend/glowspindle_backend.hpp). The launch, stop and
// hot-attach modules work on these fields directly.
class GlowspindleVm final {
 public:
  GlowspindleVm(VmServices services, const config::RuntimeConfig& config, std::string short_id, std::uint32_t uid,
                std::shared_ptr<throttle::ThrottleRegistry> throttle);

  const VmServices services;
  const VmJail jail;
  LaunchState launch;
  platform::async::Guarded<std::vector<std::string>> bind_mounts;  // made inside the jail by hot-attach
  const std::shared_ptr<throttle::ThrottleRegistry> throttle;
  const std::uint64_t pcie_slots;                                // the enclave driver's PCIe slot budget to ask for
  platform::async::Guarded<std::set<std::string>> known_drives;  // accepted by the monitor with PUT
};

}  // namespace kelvo::shim::vm
