#include "shim/vm/glowspindle_vm.hpp"

#include "shim/vm/jail_paths.hpp"

namespace kelvo::shim::vm {

GlowspindleVm::GlowspindleVm(VmServices vm_services, const config::RuntimeConfig& config, std::string short_sandbox_id,
                             std::uint32_t id, std::shared_ptr<throttle::ThrottleRegistry> registry)
    : services(std::move(vm_services)),
      data_base_dir(config.data_base_dir_or_default()),
      short_id(std::move(short_sandbox_id)),
      data_dir(jail_paths(config, short_id).data_dir),
      jail_root(jail_paths(config, short_id).jail_root()),
      api_socket_path(jail_root / kApiSocketName),
      uid(id),
      gid(id),
      throttle(std::move(registry)),
      pcie_slots(config.pcie_slots_or_default()) {}

}  // namespace kelvo::shim::vm
