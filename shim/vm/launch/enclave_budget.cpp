/*
 * Readies the host's enclave driver for a launch and adapts the requested VM to what the driver
 * accepts. Preparation checks first whether the driver is present, then goes through CPUs, memory
 * and PCIe slots, stopping at a failure of the first two. Sizing is independent of it:
 * fit_to_enclave combines the vCPU rule with the slot arithmetic and logs when the VM will boot
 * with another count than requested.
 */
#include "shim/vm/launch/enclave_budget.hpp"

#include <algorithm>
#include <filesystem>

#include "config/enclave_driver.hpp"
#include "config/log_target.hpp"
#include "platform/log/logger.hpp"
#include "shim/vm/log_target.hpp"

namespace kelvo::shim::vm::launch {

namespace {

// Root drive, overlay drive and vsock device.
constexpr std::uint64_t kFixedDevices = 3;

// The error_code overload does not throw: a path that cannot be checked counts as a driver that is
// not loaded.
bool driver_loaded(const shared_types::HostPaths& paths) {
  std::error_code error;
  return std::filesystem::exists(paths(config::enclave_driver::kModulePath), error);
}

}  // namespace

std::expected<void, VmError> prepare_enclave_driver(const shared_types::HostPaths& paths, bool cpu_overcommit,
                                                    std::uint64_t pcie_slots) {
  if (!driver_loaded(paths)) return {};
  // The launch reports the step that failed, not the operating system's words for it.
  if (!cpu_overcommit) {
    if (auto enabled = config::enclave_driver::enable_dynamic_cpus(paths); !enabled) {
      return std::unexpected(VmError::resource_exhausted(enabled.error().message()));
    }
  }
  if (auto reserved = config::enclave_driver::check_mempool(paths); !reserved) {
    return std::unexpected(VmError::resource_exhausted(reserved.error().message()));
  }
  // Failing to grow the budget is only logged, and the launch goes on.
  const auto budget =
      config::enclave_driver::grow_pcie_slots(paths(config::enclave_driver::kPcieSlotsPath), pcie_slots);
  if (budget) {
    platform::log::info(config::kVmKelvoLogTarget, "kelvo pcie_slots budget: {}", *budget);
  } else {
    platform::log::info(config::kVmKelvoLogTarget, "pcie_slots budget grow skipped: {}", budget.error().to_string());
  }
  return {};
}

// Without overcommit 3 becomes 4, 0 becomes 2, and 255 goes to 256 and is clamped back to 255.
// With overcommit the request passes unchanged.
std::uint8_t enclave_vcpu_count(std::uint8_t requested, bool cpu_overcommit) {
  if (cpu_overcommit) return requested;
  // Rounded up in a wider type: 255 + 1 must not wrap to 0.
  const unsigned even = requested + (requested % 2);
  return static_cast<std::uint8_t>(std::clamp(even, 2u, 255u));
}

std::uint64_t hotplug_slot_count(std::uint64_t max_pcie_devices, bool has_network) {
  const std::uint64_t fixed = kFixedDevices + (has_network ? 1 : 0);
  // The comparison keeps the unsigned subtraction from wrapping: with a network 4 places are
  // taken, so 10 leaves 6 and 3 leaves 0.
  return max_pcie_devices > fixed ? max_pcie_devices - fixed : 0;
}

EnclaveFit fit_to_enclave(const shared_types::HostPaths& paths, const VmLaunchConfig& launch) {
  EnclaveFit fit{launch.machine_size,
                 hotplug_slot_count(config::enclave_driver::max_pcie_devices(paths), launch.network.has_value())};
  // Only the vCPU count is replaced; the rest of the size stays as requested.
  fit.machine_size.vcpu_count = enclave_vcpu_count(launch.machine_size.vcpu_count, launch.cpu_overcommit);
  if (fit.machine_size.vcpu_count != launch.machine_size.vcpu_count) {
    platform::log::info(kGlowspindleLogTarget, "VM sizing adjusted for Kelvo Enclaves: requested {}, booting {}",
                        launch.machine_size.debug_string(), fit.machine_size.debug_string());
  }
  return fit;
}

}  // namespace kelvo::shim::vm::launch
