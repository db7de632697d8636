#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared-types/host_paths.hpp"

namespace kelvo::config {

inline constexpr std::string_view kRuntimeConfigPath = "/etc/containerd/kelvo-sandbox.toml";
// Where sandboxes' data and jails live unless `data_base_dir` says otherwise.
inline constexpr std::string_view kDefaultDataBaseDir = "/var/lib/kelvo-sandbox";

// The node's tuning of the runtime, read once per process from
// /etc/containerd/kelvo-sandbox.toml. Unset keys stay unset here; the
// *_or_default accessors give the value each reader uses for them.
struct RuntimeConfig {
  std::optional<std::string> kernel_path;
  std::optional<std::string> kubeconfig_path;
  std::optional<std::string> credential_provider_config_path;
  std::optional<std::string> credential_provider_bin_dir;
  std::optional<bool> cpu_overcommit;
  std::optional<bool> cpu_accounting;
  std::optional<std::uint64_t> pcie_slots;
  bool json_logging = false;
  std::optional<std::string> data_base_dir;
  std::optional<bool> format_overlay;
  bool debug = false;

  // Never fails: a missing, unreadable or invalid file, or a single bad value
  // in it, gives the all-default record.
  static RuntimeConfig load(const shared_types::HostPaths& paths = {});

  // The same for a document's text.
  static RuntimeConfig parse(std::string_view text);

  std::string kernel_path_or_default() const;
  std::string kubeconfig_path_or_default() const;
  std::string credential_provider_config_path_or_default() const;
  // The directory of the credential-provider configuration in effect when unset.
  std::string credential_provider_bin_dir_or_default() const;
  bool cpu_overcommit_or_default() const { return cpu_overcommit.value_or(true); }
  bool cpu_accounting_or_default() const { return cpu_accounting.value_or(false); }
  std::uint64_t pcie_slots_or_default() const { return pcie_slots.value_or(32); }
  std::string data_base_dir_or_default() const;
  bool format_overlay_or_default() const { return format_overlay.value_or(false); }

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

}  // namespace kelvo::config
