#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/rtnetlink/message.hpp"
#include "shim/network/sandbox_network.hpp"

// What the set-up reads from rtnetlink messages, as pure functions.
namespace kelvo::shim::network {

// A link message's index, MTU (1500 without IFLA_MTU) and first 6-byte
// hardware address (all zero without one).
struct LinkFacts {
  int index = 0;
  std::uint32_t mtu = kDefaultMtu;
  MacAddress mac{};
};
LinkFacts link_facts(int index, const std::vector<platform::rtnetlink::Attribute>& attributes);

// The host-side peer's index of link `name`: IFLA_LINK of a veth, none for
// any other kind. A link with IFLA_LINK but no IFLA_LINKINFO fails closed.
platform::Result<std::optional<std::uint32_t>> veth_peer_index(
    std::string_view name, const std::vector<platform::rtnetlink::Attribute>& attributes);

// IPv4 routes through loopback (first octet 127, destination or gateway) are left out.
bool keeps_ipv4_route(const Ipv4RouteEntry& route);

// Link-local destinations only as /128 host routes; no loopback, no multicast.
bool keeps_ipv6_route(const Ipv6RouteEntry& route);

// Sorts and removes duplicates.
void sort_unique(std::vector<Ipv6RouteEntry>& routes);

// The gateway of the first default route (destination ::) that has one.
std::optional<Ipv6Address> ipv6_default_gateway(const std::vector<Ipv6RouteEntry>& sorted_routes);

}  // namespace kelvo::shim::network
