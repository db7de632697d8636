/*
 * Raises a PCIe slot budget to a wanted number by reading the file, writing when it is too low and
 * reading it again, so the caller learns what was really granted.
 */
#include "config/kelvo.hpp"

#include <string>

#include "config/sysfs.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::config::kelvo {

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_config::kelvo";

}  // namespace

platform::Result<std::uint64_t> grow_pcie_slots(const std::filesystem::path& path, std::uint64_t wanted) {
  auto current = read_sysfs_u64(path);
  if (!current) return current;
  if (*current >= wanted) return current;

  platform::log::info(kLogTarget, "pcie_slots is {}; requesting {} via {}", *current, wanted, path.string());
  // A refusal is not returned as an error, because the read below still gives the budget that is
  // in force.
  if (auto written = platform::fs::write_file(path, std::to_string(wanted) + "\n"); !written) {
    platform::log::warn(kLogTarget, "kernel rejected pcie_slots grow to {} via {}: {}; proceeding with the current budget",
                        wanted, path.string(), written.error().to_string());
  }
  return read_sysfs_u64(path);
}

}  // namespace kelvo::config::kelvo
