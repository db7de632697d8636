/*
 * Starts the VM monitor's systemd scope and stops it again, with the slot carrying the unit from
 * one to the other.
 */
#include "shim/sandbox/vmm_scope_slot.hpp"

#include "shim/host/vmm_scope.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<void> place_vmm_in_scope(const vm::VmServices& services, const shared_types::SandboxId& sandbox_id,
                                             VmmScopeSlot& slot, const runtime::v1::PodSandboxConfig& config,
                                             std::uint32_t pid) {
  if (!config.has_linux()) co_return;
  auto unit = co_await host::start(*services.pool, services.paths, config.linux().cgroup_parent(), sandbox_id, pid);
  // Locked only after the start has finished, so a slow start does not block the slot.
  auto held = co_await slot.lock();
  *held = std::move(unit);
}

platform::Awaitable<void> stop_vmm_scope(platform::async::BlockingPool& pool, VmmScopeSlot& slot) {
  auto held = co_await slot.lock();
  // Emptied before the stop, so a second call finds no unit even if this stop fails.
  auto unit = std::exchange(*held, std::nullopt);
  if (unit) co_await host::stop(pool, std::move(*unit));
}

}  // namespace kelvo::shim::sandbox
