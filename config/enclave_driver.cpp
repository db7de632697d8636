/*
 * Reads and adjusts the enclave driver's settings through small text files of the kernel. The two
 * functions that change something, grow_pcie_slots and enable_dynamic_cpus, follow one path: read,
 * return early if the value will do, log, write, then read again and go by that second reading.
 * They part ways on a refused write, which is a warning for the slot budget but an error for the
 * CPU pool. check_mempool and max_pcie_devices just read. Nothing is cached, so each call sees the
 * files as they are at that moment.
 */
#include "config/enclave_driver.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/log_target.hpp"
#include "config/sysfs.hpp"
#include "platform/fs/files.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/decimal.hpp"
#include "shared-types/unicode.hpp"

namespace kelvo::config::enclave_driver {

namespace {

// Used for the slot budget; enable_dynamic_cpus logs under the shared kVmKelvoLogTarget instead.
constexpr std::string_view kLogTarget = "kelvo_sandbox_config::kelvo";

constexpr std::string_view kDynamic = "dynamic";
// The closing '=' is part of the prefix, so a longer name such as kelvo_enclaves.mempool_x=16G
// does not match.
constexpr std::string_view kMempoolParameter = "kelvo_enclaves.mempool=";

// The whole file as UTF-8 text; the error's message is `what` and the path.
platform::Result<std::string> read_text(const std::filesystem::path& path, std::string_view what) {
  auto contents = platform::fs::read_file(path, kKernelTextMaxBytes);
  if (!contents) return std::unexpected(contents.error().with_context(fmt::format("{} {}", what, path.string())));
  if (!shared_types::is_valid_utf8(*contents)) {
    return std::unexpected(
        platform::Error("stream did not contain valid UTF-8").with_context(fmt::format("{} {}", what, path.string())));
  }
  return contents;
}

}  // namespace

platform::Result<std::uint64_t> grow_pcie_slots(const std::filesystem::path& path, std::uint64_t wanted) {
  auto current = read_sysfs_u64(path);
  if (!current) return current;
  // A budget above `wanted` is returned as it stands: with 64 present and 32 wanted the result is
  // 64 and nothing is written.
  if (*current >= wanted) return current;

  platform::log::info(kLogTarget, "pcie_slots is {}; requesting {} via {}", *current, wanted, path.string());
  if (auto written = platform::fs::write_file(path, std::to_string(wanted) + "\n"); !written) {
    platform::log::warn(kLogTarget,
                        "kernel rejected pcie_slots grow to {} via {}: {}; proceeding with the current budget", wanted,
                        path.string(), written.error().to_string());
  }
  // The file decides what was granted, not the write's outcome. If this second read fails, its
  // error does reach the caller, unlike that of the write.
  return read_sysfs_u64(path);
}

platform::Result<void> enable_dynamic_cpus(const shared_types::HostPaths& paths) {
  const auto path = paths(kKeCpusPath);
  auto current = read_text(path, "reading");
  if (!current) return std::unexpected(std::move(current.error()));
  // Kernel attributes usually end in a newline, so the comparison needs the trimmed text.
  if (shared_types::trim_white_space(*current) == kDynamic) return {};

  platform::log::info(kVmKelvoLogTarget, "ke_cpus is {}; setting to {} via {}",
                      shared_types::trim_white_space(*current), kDynamic, path.string());
  if (auto written = platform::fs::write_file(path, std::string(kDynamic) + "\n"); !written) {
    return std::unexpected(std::move(written.error()).with_context("writing " + path.string()));
  }
  auto after = read_text(path, "re-reading");
  if (!after) return std::unexpected(std::move(after.error()));
  // A write can succeed without the value changing, so success is judged by what the file says
  // now.
  if (shared_types::trim_white_space(*after) == kDynamic) return {};
  return std::unexpected(
      platform::Error(fmt::format("failed to enable dynamic CPU allocation: ke_cpus is {} after write (expected {})",
                                  shared_types::trim_white_space(*after), kDynamic)));
}

platform::Result<void> check_mempool(const shared_types::HostPaths& paths) {
  auto cmdline = read_text(paths(kCmdlinePath), "reading");
  if (!cmdline) return std::unexpected(std::move(cmdline.error()));
  // The first word with the parameter settles the matter and later ones are not looked at:
  // "mempool=0" followed by "mempool=16G" is still an error.
  for (const auto word : shared_types::white_space_words(*cmdline)) {
    if (!word.starts_with(kMempoolParameter)) continue;
    // Only the size's digits count; its unit is the driver's business.
    const std::string_view value = word.substr(kMempoolParameter.size());
    // For "16G" the count is 2 and "16" is parsed. For "G" it is 0, and the empty text does not
    // parse; a number too large for 64 bits does not either. Both end in the same error as a plain
    // zero.
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    const auto size = shared_types::parse_u64(value.substr(0, digits));
    if (size && *size != 0) return {};
    return std::unexpected(platform::Error(
        fmt::format("kelvo_enclaves.mempool is set to {} on the kernel cmdline; reboot with a non-zero reservation "
                    "like 'kelvo_enclaves.mempool=16G'",
                    value)));
  }
  return std::unexpected(
      platform::Error("kelvo_enclaves.mempool is not set on the kernel cmdline; reboot with e.g. "
                      "'kelvo_enclaves.mempool=16G' in the boot args"));
}

std::uint64_t max_pcie_devices(const shared_types::HostPaths& paths) {
  // A missing file and one that holds no number both give the default. A 0 that the driver does
  // report is passed on as 0.
  return read_sysfs_u64(paths(kMaxPcieDevicesPath)).value_or(kDefaultMaxPcieDevices);
}

}  // namespace kelvo::config::enclave_driver
