#include "shim/state/network_metadata.hpp"

#include <fmt/format.h>

#include "shared-types/unicode.hpp"

namespace kelvo::shim::state {

namespace {

constexpr std::string_view kNetns = "netns=";
constexpr std::string_view kTap = "tap=";
constexpr std::string_view kHostVeth = "hostveth=";
constexpr std::string_view kConntrackLimit = "conntrack_limit=";

platform::Result<void> check_single_line(std::string_view what, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return {};
  return std::unexpected(platform::Error(fmt::format("network metadata: {} holds a line break", what)));
}

}  // namespace

platform::Result<std::string> format_network_metadata(std::string_view netns_path, std::string_view tap_name,
                                                      std::span<const std::string> host_veths) {
  const std::string netns = shared_types::lossy_utf8(netns_path);
  if (auto checked = check_single_line("netns path", netns); !checked) return std::unexpected(checked.error());
  if (auto checked = check_single_line("TAP name", tap_name); !checked) return std::unexpected(checked.error());
  std::string text = fmt::format("{}{}\n{}{}", kNetns, netns, kTap, tap_name);
  for (const auto& veth : host_veths) {
    if (auto checked = check_single_line("host veth name", veth); !checked) return std::unexpected(checked.error());
    text += fmt::format("\n{}{}", kHostVeth, veth);
  }
  return text;
}

NetworkMetadata parse_network_metadata(std::string_view text) {
  NetworkMetadata metadata;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.starts_with(kNetns)) {
      metadata.netns = std::string(line.substr(kNetns.size()));
    } else if (line.starts_with(kTap)) {
      metadata.tap = std::string(line.substr(kTap.size()));
    } else if (line.starts_with(kHostVeth)) {
      metadata.host_veths.emplace_back(line.substr(kHostVeth.size()));
    } else if (line.starts_with(kConntrackLimit)) {
      metadata.conntrack_limit = true;
    }
  }
  return metadata;
}

}  // namespace kelvo::shim::state
