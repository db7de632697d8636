#include "shim/vm/glowspindle_vm.hpp"

#include "shim/vm/drive_serial.hpp"
#include "shim/vm/drives/hot_attach.hpp"
#include "shim/vm/jail_paths.hpp"
#include "shim/vm/launch/start_vm.hpp"
#include "shim/vm/stop/stop_vm.hpp"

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

platform::Awaitable<std::expected<VmHandle, VmError>> GlowspindleVm::start(VmLaunchConfig config) {
  return glowspindle::start_vm(*this, std::move(config));
}

platform::Awaitable<std::expected<void, CleanupError>> GlowspindleVm::stop() { return glowspindle::stop_vm(*this); }

platform::Awaitable<std::expected<void, VmError>> GlowspindleVm::attach_drive(
    std::string drive_id, std::optional<std::filesystem::path> host_path, std::optional<DriveRateLimit> rate_limit) {
  return glowspindle::attach_drive(*this, std::move(drive_id), std::move(host_path), std::move(rate_limit));
}

platform::Awaitable<std::expected<std::string, VmError>> GlowspindleVm::drive_serial(std::filesystem::path host_path) {
  return vm::drive_serial(*services.pool, jail_root, std::move(host_path));
}

}  // namespace kelvo::shim::vm
