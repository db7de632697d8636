#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace kelvo::shim::state {

// The file in the runtime state directory that records the sandbox's host networking.
inline constexpr std::string_view kNetworkMetadataFile = "metadata";

// What the network state record says: key=value lines.
struct NetworkMetadata {
  std::optional<std::string> netns;     // "netns=": the pod's network namespace path (the last line wins)
  std::optional<std::string> tap;       // "tap=": the TAP device name (the last line wins)
  std::vector<std::string> host_veths;  // "hostveth=": in file order, duplicates kept
  bool conntrack_limit = false;         // a "conntrack_limit=" line, whatever its value

  friend bool operator==(const NetworkMetadata&, const NetworkMetadata&) = default;
};

// "netns=<path>\ntap=<name>" and "\nhostveth=<name>" per veth, no final
// newline; the path with invalid UTF-8 replaced by U+FFFD. A value that holds
// a line break is refused: it would read back as lines of its own.
platform::Result<std::string> format_network_metadata(std::string_view netns_path, std::string_view tap_name,
                                                      std::span<const std::string> host_veths);

// Lines split at "\n" (one "\r" before it dropped, a last line without one
// counts), matched case-sensitively by prefix; values are kept as they
// stand, other lines are ignored.
NetworkMetadata parse_network_metadata(std::string_view text);

}  // namespace kelvo::shim::state
