#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/runtime_config.hpp"
#include "shim/throttle/throttle.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/vm_services.hpp"

namespace kelvo::shim::vm {

// One sandbox's Glowspindle VM as every launch finds it, fixed when the
// backend is built. What the launch, stop and hot-attach change lives beside
// it in the backend (backend/glowspindle_backend.hpp).
struct GlowspindleVm {
  GlowspindleVm(VmServices services, const config::RuntimeConfig& config, std::string short_id, std::uint32_t uid,
                std::shared_ptr<throttle::ThrottleRegistry> throttle);

  const VmServices services;
  const VmJail jail;
  const std::shared_ptr<throttle::ThrottleRegistry> throttle;  // where the device metrics go; none: not read
  const std::uint64_t pcie_slots;                              // the enclave driver's PCIe slot budget to ask for
};

}  // namespace kelvo::shim::vm
