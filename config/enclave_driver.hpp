#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error/error.hpp"
#include "shared-types/host_paths.hpp"

// The enclave driver kelvo_enclaves: its CPU pool, its memory reservation and
// its PCIe slot budget.
namespace kelvo::config::enclave_driver {

// Present while the driver is loaded.
inline constexpr std::string_view kModulePath = "/sys/module/kelvo_enclaves";
inline constexpr std::string_view kKeCpusPath = "/sys/module/kelvo_enclaves/parameters/ke_cpus";
inline constexpr std::string_view kMaxPcieDevicesPath = "/sys/module/kelvo_enclaves/parameters/max_pcie_devices";
inline constexpr std::string_view kCmdlinePath = "/proc/cmdline";
inline constexpr std::string_view kPcieSlotsPath = "/sys/class/misc/kelvo_enclaves/pcie_slots";
// The most the slot budget can be raised to.
inline constexpr std::string_view kPcieSlotsTotalPath = "/sys/class/misc/kelvo_enclaves/pcie_slots_total";

// What an enclave may have when the driver does not say.
inline constexpr std::uint64_t kDefaultMaxPcieDevices = 8;

// Raises the budget at `path` to `wanted` when it is lower and returns the
// budget read back afterwards, which may still be lower: a refused write is
// logged and absorbed. Never lowers the budget.
platform::Result<std::uint64_t> grow_pcie_slots(const std::filesystem::path& path, std::uint64_t wanted);

// Switches the driver's CPU pool to "dynamic" unless it is already, and
// checks that the switch held. The error's own message ("reading <path>",
// "writing <path>", ...) is what the launch reports.
platform::Result<void> enable_dynamic_cpus(const shared_types::HostPaths& paths);

// Checks that the kernel command line reserves enclave memory
// (kelvo_enclaves.mempool= with a non-zero size).
platform::Result<void> check_mempool(const shared_types::HostPaths& paths);

// PCIe devices one enclave may have; 8 when the driver does not say.
std::uint64_t max_pcie_devices(const shared_types::HostPaths& paths);

}  // namespace kelvo::config::enclave_driver
