/*
 * Turns already received link attributes and route entries into facts and choices, without any I/O
 * of its own. Link kind is settled from the nested link info before IFLA_LINK is read as a veth's
 * peer. For IPv6 routes, sort_unique belongs before ipv6_default_gateway, which takes the first
 * match and so depends on the order.
 */
#include "shim/network/pod_facts.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kelvo::shim::network {

using platform::Error;
using platform::rtnetlink::Attribute;

namespace {

const Attribute* find(const std::vector<Attribute>& attributes, std::uint16_t type) {
  const auto it = std::ranges::find(attributes, type, &Attribute::type);
  return it == attributes.end() ? nullptr : &*it;
}

bool is_veth(const Attribute& linkinfo) {
  const auto nested = platform::rtnetlink::parse_attributes(linkinfo.payload);
  // Link info that can't be parsed counts as not a veth.
  if (!nested) return false;
  const Attribute* kind = find(*nested, IFLA_INFO_KIND);
  return kind && kind->str() == "veth";
}

}  // namespace

// Comparing the destination first puts routes to :: at the front; among those, one with gateway ::
// precedes any with a real gateway.
bool Ipv6RouteEntry::operator<(const Ipv6RouteEntry& other) const {
  // address_v6 compares its bytes in order, which is the groups' network order.
  if (destination != other.destination) return destination < other.destination;
  if (gateway != other.gateway) return gateway < other.gateway;
  return prefix_len < other.prefix_len;
}

LinkFacts link_facts(int index, const std::vector<Attribute>& attributes) {
  LinkFacts facts{.index = index};
  // An IFLA_MTU without a readable 32-bit value leaves the default of 1500.
  if (const Attribute* mtu = find(attributes, IFLA_MTU); mtu && mtu->u32()) facts.mtu = *mtu->u32();
  for (const auto& attribute : attributes) {
    // The size test keeps the copy within mac; an address of another length, say 4 bytes, is
    // skipped and the search goes on.
    if (attribute.type == IFLA_ADDRESS && attribute.payload.size() == facts.mac.size()) {
      std::memcpy(facts.mac.data(), attribute.payload.data(), facts.mac.size());
      break;
    }
  }
  return facts;
}

platform::Result<std::optional<std::uint32_t>> veth_peer_index(std::string_view name,
                                                               const std::vector<Attribute>& attributes) {
  const Attribute* link = find(attributes, IFLA_LINK);
  const bool has_linkinfo = find(attributes, IFLA_LINKINFO) != nullptr;
  const bool veth = std::ranges::any_of(
      attributes, [](const Attribute& a) { return a.type == IFLA_LINKINFO && is_veth(a); });
  if (veth) {
    // A veth without a readable peer index is an error, since returning none would make it look
    // like a link of another kind.
    if (!link || !link->u32()) {
      return std::unexpected(Error(fmt::format("{} is a veth but has no peer ifindex (IFLA_LINK)", name)));
    }
    return *link->u32();
  }
  // With no link info the kind is unknown, and the link might be a veth. A link that has neither
  // attribute falls through to none.
  if (!has_linkinfo && link) {
    return std::unexpected(Error(
        fmt::format("{} has IFLA_LINK but no IFLA_INFO_KIND; cannot determine interface type (fail closed)", name)));
  }
  return std::nullopt;
}

bool keeps_ipv4_route(const Ipv4RouteEntry& route) {
  return route.destination.to_bytes()[0] != 127 && route.gateway.to_bytes()[0] != 127;
}

bool keeps_ipv6_route(const Ipv6RouteEntry& route) {
  if (route.destination.is_loopback() || route.gateway.is_loopback()) return false;
  // fe80::/64 is dropped and fe80::1/128 kept. Only the destination is tested, so a default route
  // through gateway fe80::1 stays too.
  if (route.destination.is_link_local()) return route.prefix_len == 128;
  return !route.destination.is_multicast();
}

void sort_unique(std::vector<Ipv6RouteEntry>& routes) {
  std::sort(routes.begin(), routes.end());
  // unique drops only neighbouring equals, so the sort has to come first; it compares the same
  // three fields as ==, which brings duplicates together.
  routes.erase(std::unique(routes.begin(), routes.end()), routes.end());
}

std::optional<Ipv6Address> ipv6_default_gateway(const std::vector<Ipv6RouteEntry>& sorted_routes) {
  for (const auto& route : sorted_routes) {
    if (route.destination.is_unspecified() && !route.gateway.is_unspecified()) return route.gateway;
  }
  return std::nullopt;
}

}  // namespace kelvo::shim::network
