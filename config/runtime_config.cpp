/*
 * Turns the node's TOML settings into a RuntimeConfig and supplies the defaults for keys left
 * unset. load reads the file and hands its text to parse, which has the TOML library build a table
 * and apply copy the known keys into a record. The outcome is all or nothing: a syntax error or
 * one value of the wrong type gives the default record, not a partly filled one. The accessors
 * fill in defaults at the time of the call, so the record itself still shows which optional keys
 * were set.
 */
#include "config/runtime_config.hpp"

#include <filesystem>

#include <toml++/toml.h>

#include "platform/fs/files.hpp"
namespace kelvo::config {

namespace {

constexpr std::string_view kAssetsDir = "/usr/share/kelvo-sandbox";
// A hand-written TOML file of a few dozen settings.
constexpr std::size_t kRuntimeConfigMaxBytes = 1024 * 1024;

// Decodes one value into `field`; false when the value has the wrong type.
bool decode(const toml::node& node, std::optional<std::string>& field) {
  // The node is null here unless it really is a string; nothing is converted, so a number is
  // refused rather than turned into text.
  const auto* text = node.as_string();
  if (text == nullptr) return false;
  field = text->get();
  return true;
}

bool decode(const toml::node& node, std::optional<bool>& field) {
  const auto* flag = node.as_boolean();
  if (flag == nullptr) return false;
  field = flag->get();
  return true;
}

// For fields that have no unset state. The local optional selects the overload above, and `field`
// keeps its default when the type is wrong.
bool decode(const toml::node& node, bool& field) {
  std::optional<bool> value;
  if (!decode(node, value)) return false;
  field = *value;
  return true;
}

bool decode(const toml::node& node, std::optional<std::uint64_t>& field) {
  const auto* number = node.as_integer();
  // The sign is checked before the cast, since -1 would otherwise become 18446744073709551615. A
  // float such as 32.0 is not an integer node and is refused as well.
  if (number == nullptr || number->get() < 0) return false;
  field = static_cast<std::uint64_t>(number->get());
  return true;
}

// Applies the document's top-level keys; false on any value of the wrong type.
bool apply(const toml::table& document, RuntimeConfig& config) {
  // Just the top level is walked, so a known key inside a [section] has no effect. An unknown name
  // matches no branch and leaves `ok` true, which skips it.
  for (const auto& [key, node] : document) {
    const std::string_view name = key.str();
    bool ok = true;
    if (name == "kernel_path")
      ok = decode(node, config.kernel_path);
    else if (name == "kubeconfig_path")
      ok = decode(node, config.kubeconfig_path);
    else if (name == "credential_provider_config_path")
      ok = decode(node, config.credential_provider_config_path);
    else if (name == "credential_provider_bin_dir")
      ok = decode(node, config.credential_provider_bin_dir);
    else if (name == "cpu_overcommit")
      ok = decode(node, config.cpu_overcommit);
    else if (name == "cpu_accounting")
      ok = decode(node, config.cpu_accounting);
    else if (name == "pcie_slots")
      ok = decode(node, config.pcie_slots);
    else if (name == "json_logging")
      ok = decode(node, config.json_logging);
    else if (name == "data_base_dir")
      ok = decode(node, config.data_base_dir);
    else if (name == "format_overlay")
      ok = decode(node, config.format_overlay);
    else if (name == "debug")
      ok = decode(node, config.debug);
    // Keys handled before this one have already been stored, so the caller must drop `config` on
    // false.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

RuntimeConfig RuntimeConfig::parse(std::string_view text) {
  try {
    const toml::table document = toml::parse(text);
    RuntimeConfig config;
    // A fresh record, because `config` may be partly filled by now.
    if (!apply(document, config)) return RuntimeConfig{};
    return config;
  } catch (const toml::parse_error&) {
    return RuntimeConfig{};
  }
}

RuntimeConfig RuntimeConfig::load(const shared_types::HostPaths& paths) {
  auto text = platform::fs::read_file(paths(kRuntimeConfigPath), kRuntimeConfigMaxBytes);
  if (!text) return RuntimeConfig{};
  return parse(*text);
}

std::string RuntimeConfig::kernel_path_or_default() const {
  // The default applies to an unset key alone; one set to an empty string is returned empty.
  return kernel_path.value_or(std::string(kAssetsDir) + "/vmlinux");
}

std::string RuntimeConfig::kubeconfig_path_or_default() const {
  return kubeconfig_path.value_or("/var/lib/kubelet/kubeconfig");
}

std::string RuntimeConfig::credential_provider_config_path_or_default() const {
  return credential_provider_config_path.value_or("/etc/kpx/image-credential-provider/config.json");
}

std::string RuntimeConfig::credential_provider_bin_dir_or_default() const {
  if (credential_provider_bin_dir) return *credential_provider_bin_dir;
  // Follows a configured file as well as the default one: "/c/p.json" gives "/c", while a bare
  // "plain.json" has no parent and gives an empty string.
  return std::filesystem::path(credential_provider_config_path_or_default()).parent_path().string();
}

std::string RuntimeConfig::data_base_dir_or_default() const {
  return data_base_dir.value_or(std::string(kDefaultDataBaseDir));
}

}  // namespace kelvo::config
