#pragma once

#include <cstdint>
#include <expected>

#include "shared-types/host_paths.hpp"
#include "shim/vm/launch_config.hpp"
#include "shim/vm/vm_error.hpp"

// What the enclave driver needs before a VM launches, and what it lets the VM boot with.
namespace kelvo::shim::vm::launch {

// When the driver is loaded: a dynamic CPU pool (unless CPUs are
// overcommitted), a memory reservation and a PCIe slot budget of at least
// `pcie_slots`. Only the first two can fail, as ResourceExhausted.
std::expected<void, VmError> prepare_enclave_driver(const shared_types::HostPaths& paths, bool cpu_overcommit,
                                                    std::uint64_t pcie_slots);

// Without overcommit an enclave takes an even number of vCPUs, 2 to 255.
std::uint8_t enclave_vcpu_count(std::uint8_t requested, bool cpu_overcommit);

// The PCIe places left for hot-attached drives once the root and overlay
// drives, the vsock device and any network device have theirs.
std::uint64_t hotplug_slot_count(std::uint64_t max_pcie_devices, bool has_network);

struct EnclaveFit {
  MachineSize machine_size;
  std::uint64_t hotplug_slots = 0;
};

// The machine size the VM boots with and its free hot-plug places.
EnclaveFit fit_to_enclave(const shared_types::HostPaths& paths, const VmLaunchConfig& launch);

}  // namespace kelvo::shim::vm::launch
