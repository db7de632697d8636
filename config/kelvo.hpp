#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error/error.hpp"

// The enclave driver's PCIe slot budget.
namespace kelvo::config::kelvo {

inline constexpr std::string_view kPcieSlotsPath = "/sys/class/misc/kelvo_enclaves/pcie_slots";

// Raises the budget at `path` to `wanted` when it is lower and returns the
// budget read back afterwards, which may still be lower: a refused write is
// logged and absorbed. Never lowers the budget.
platform::Result<std::uint64_t> grow_pcie_slots(const std::filesystem::path& path, std::uint64_t wanted);

}  // namespace kelvo::config::kelvo
