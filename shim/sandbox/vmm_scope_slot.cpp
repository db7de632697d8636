#include "shim/sandbox/vmm_scope_slot.hpp"

#include "shim/host/vmm_scope.hpp"

namespace kelvo::shim::sandbox {

platform::Awaitable<void> place_vmm_in_scope(KelvoSandboxShim& shim, const runtime::v1::PodSandboxConfig& config,
                                             std::uint32_t pid) {
  if (!config.has_linux()) co_return;
  auto unit = co_await host::start(*shim.services.pool, shim.services.paths, config.linux().cgroup_parent(),
                                        shim.sandbox_id, pid);
  auto slot = co_await shim.vm.scope.lock();
  *slot = std::move(unit);
}

platform::Awaitable<void> stop_vmm_scope(KelvoSandboxShim& shim) {
  auto slot = co_await shim.vm.scope.lock();
  auto unit = std::exchange(*slot, std::nullopt);
  if (unit) co_await host::stop(*shim.services.pool, std::move(*unit));
}

}  // namespace kelvo::shim::sandbox
