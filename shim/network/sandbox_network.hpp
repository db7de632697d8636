#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "shim/network/tap.hpp"

// The sandbox's network record: what the guest takes over from the pod.
namespace kelvo::shim::network {

using Ipv4Address = boost::asio::ip::address_v4;
using Ipv6Address = boost::asio::ip::address_v6;

// The fixed names of the pod interface and of the optional IPv4 egress interface.
inline constexpr const char* kPodInterface = "eth0";
inline constexpr const char* kIpv4EgressInterface = "v4if0";
inline constexpr std::uint32_t kDefaultMtu = 1500;

struct Ipv4RouteEntry {
  Ipv4Address destination;
  Ipv4Address gateway;
  std::uint8_t prefix_len = 0;
  bool operator==(const Ipv4RouteEntry&) const = default;
};

// Ordered by destination, gateway (bytes in network order), then prefix length.
struct Ipv6RouteEntry {
  Ipv6Address destination;
  Ipv6Address gateway;
  std::uint8_t prefix_len = 0;
  bool operator==(const Ipv6RouteEntry&) const = default;
  bool operator<(const Ipv6RouteEntry& other) const;
};

struct Ipv4Neighbour {
  Ipv4Address address;
  MacAddress mac{};
  bool operator==(const Ipv4Neighbour&) const = default;
};

struct Ipv6Neighbour {
  Ipv6Address address;
  MacAddress mac{};
  bool operator==(const Ipv6Neighbour&) const = default;
};

// The pod's IPv4 address and the interface it was found on.
struct PodIpv4 {
  enum class Source { Eth0, V4if0 };
  Ipv4Address address;
  std::uint8_t prefix_len = 0;
  Source source = Source::Eth0;
  bool operator==(const PodIpv4&) const = default;
};

struct PodIpv6 {
  Ipv6Address address;
  std::uint8_t prefix_len = 0;
  bool operator==(const PodIpv6&) const = default;
};

struct SandboxNetwork {
  std::string tap_name;
  std::string netns_path;
  MacAddress mac{};
  std::uint32_t mtu = kDefaultMtu;
  std::optional<PodIpv4> ipv4;
  std::optional<PodIpv6> ipv6;
  std::vector<Ipv4RouteEntry> ipv4_routes;
  std::vector<Ipv4Neighbour> ipv4_neighbours;
  std::vector<Ipv6RouteEntry> ipv6_routes;
  std::vector<Ipv6Neighbour> ipv6_neighbours;
  // Filled by the sandbox start from host_veth_indexes.
  std::vector<std::string> host_veths;

  bool uses_ipv4_egress_interface() const { return ipv4 && ipv4->source == PodIpv4::Source::V4if0; }
};

// What a successful set-up returns: the record, and the interface indexes
// (in the host's namespace) of the host-side peers of eth0 and v4if0.
struct NetworkSetupResult {
  SandboxNetwork network;
  std::vector<std::uint32_t> host_veth_indexes;
};

}  // namespace kelvo::shim::network
