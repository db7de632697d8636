#include "shim/state/persist.hpp"

#include "platform/log/logger.hpp"
#include "shim/state/log_target.hpp"
#include "shim/state/network_metadata.hpp"
#include "shim/state/state_file.hpp"
#include "shim/state/vm_pid.hpp"

namespace kelvo::shim::state {

namespace {

platform::Result<void> write_vm_pid(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                                    std::uint32_t pid) {
  auto record = persisted_vm_pid_of(pid);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return {};
  return platform::with_context(write_state_file(paths, sandbox_id, kVmPidFile, format_persisted_vm_pid(**record)),
                                "write vm.pid state file");
}

}  // namespace

void persist_network_metadata(const shared_types::HostPaths& paths, std::string_view sandbox_id,
                              std::string_view netns_path, std::string_view tap_name,
                              std::span<const std::string> host_veths) {
  auto text = format_network_metadata(netns_path, tap_name, host_veths);
  auto written = text ? write_state_file(paths, sandbox_id, kNetworkMetadataFile, *text)
                      : platform::Result<void>(std::unexpected(std::move(text.error())));
  if (!written) {
    platform::log::warn(kStateLogTarget, "Failed to persist network metadata: {}", written.error().to_string());
  }
}

void persist_vm_pid(const shared_types::HostPaths& paths, std::string_view sandbox_id, std::uint32_t pid) {
  if (auto written = write_vm_pid(paths, sandbox_id, pid); !written) {
    platform::log::warn(kStateLogTarget, "Failed to persist VM pid: {}", written.error().to_string());
  }
}

}  // namespace kelvo::shim::state
