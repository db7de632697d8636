/*
 * Assembles one sandbox's fixed VM description, deriving the jail's paths and the PCIe slot budget
 * from the configuration and taking over the services and registry handle.
 */
#include "shim/vm/glowspindle_vm.hpp"

namespace kelvo::shim::vm {

GlowspindleVm::GlowspindleVm(VmServices vm_services, const config::RuntimeConfig& config, std::string short_sandbox_id,
                             std::uint32_t id, std::shared_ptr<throttle::ThrottleRegistry> registry)
    : services(std::move(vm_services)),
      jail(config, std::move(short_sandbox_id), id),
      throttle(std::move(registry)),
      pcie_slots(config.pcie_slots_or_default()) {}

}  // namespace kelvo::shim::vm
