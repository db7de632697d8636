/*
 * Forwards each backend operation to the module that implements it, passing the parts of the VM
 * and launch state that module takes. The methods are not coroutines themselves but return the
 * module's awaitable directly.
 */
#include "shim/vm/backend/glowspindle_backend.hpp"

#include "shim/vm/drive_serial.hpp"
#include "shim/vm/launch/start_vm.hpp"
#include "shim/vm/stop/stop_vm.hpp"

namespace kelvo::shim::vm::backend {

platform::Awaitable<std::expected<VmHandle, VmError>> GlowspindleBackend::start(VmLaunchConfig config) {
  return launch::start_vm(vm_, launch_, std::move(config));
}

platform::Awaitable<std::expected<void, CleanupError>> GlowspindleBackend::stop() {
  return stop::stop_vm(vm_.services, vm_.jail, launch_);
}

platform::Awaitable<std::expected<void, VmError>> GlowspindleBackend::attach_drive(
    std::string drive_id, std::optional<std::filesystem::path> host_path, std::optional<DriveRateLimit> rate_limit) {
  return drives::attach_drive(vm_.jail, drives_, launch_.hotplug_dmb_size_mib, std::move(drive_id),
                              std::move(host_path), std::move(rate_limit));
}

platform::Awaitable<std::expected<std::string, VmError>> GlowspindleBackend::drive_serial(
    std::filesystem::path host_path) {
  // The vm:: qualifier is needed: unqualified, the name would find this member function instead of
  // the free one. The pool pointer must not be null here.
  return vm::drive_serial(*vm_.services.pool, vm_.jail.jail_root, std::move(host_path));
}

}  // namespace kelvo::shim::vm::backend
