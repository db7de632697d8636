#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Which lines of an `iptables -t mangle -S PREROUTING` listing are
// connection-limit rules of a host veth, and whose.
namespace kelvo::shim::network {

enum class RuleOwner { ThisSandbox, Untagged, OtherSandbox };

struct ListedRule {
  RuleOwner owner;
  std::uint32_t limit;  // as listed, so that a deletion matches the rule exactly

  friend bool operator==(const ListedRule&, const ListedRule&) = default;
};

// The rule on `veth` that `line` lists, classified by its comment against
// `tag`; nullopt when the line is not "-A PREROUTING -i <veth>" with
// "--ctstate NEW", "--connlimit-mask 0", "-j DROP" and a 32-bit
// "--connlimit-above", none of them negated.
std::optional<ListedRule> classify_line(std::string_view line, std::string_view veth, std::string_view tag);

// Every rule of the listing (invalid UTF-8 replaced, lines split at "\n"
// with a "\r" before it dropped), in listing order.
std::vector<ListedRule> classify_listing(std::string_view listing, std::string_view veth, std::string_view tag);

}  // namespace kelvo::shim::network
