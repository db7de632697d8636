#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/rtnetlink/connection.hpp"
#include "shared-types/host_paths.hpp"
#include "shim/network/sandbox_network.hpp"

// The pod's network handed over to the sandbox: the TAP device made, the
// pod's addresses, routes and neighbours read, traffic redirected both ways.
namespace kelvo::shim::network {

// Opens the rtnetlink connection of one call; tests hand in a scripted one.
using RtnetlinkOpener =
    std::function<platform::Result<platform::rtnetlink::Connection>(const boost::asio::any_io_executor&)>;
platform::Result<platform::rtnetlink::Connection> open_rtnetlink(const boost::asio::any_io_executor& executor);

struct SetupArguments {
  SetupArguments(std::string tap_name, std::string netns_path, uid_t owner_uid, gid_t owner_gid,
                 std::uint64_t dns_packets_per_second)
      : tap_name(std::move(tap_name)),
        netns_path(std::move(netns_path)),
        owner_uid(owner_uid),
        owner_gid(owner_gid),
        dns_packets_per_second(dns_packets_per_second) {}

  std::string tap_name;
  // Kept in the record; the caller's runner has entered it already.
  std::string netns_path;
  uid_t owner_uid;
  gid_t owner_gid;
  // 0: DNS is not limited.
  std::uint64_t dns_packets_per_second;
  shared_types::HostPaths paths;
  RtnetlinkOpener open = open_rtnetlink;
};

// Runs on a thread inside the pod's network namespace. A failure undoes the
// set-up's own work there (its TAP device and the ingress qdiscs its
// requests added) before it returns the failing step's error.
platform::Awaitable<platform::Result<NetworkSetupResult>> setup_network(SetupArguments arguments);

// setup_network on the namespace runner; when the caller stops waiting, a
// finished set-up is undone in the namespace instead of being delivered.
platform::Awaitable<platform::Result<NetworkSetupResult>> setup_network_in_netns(SetupArguments arguments);

// The link `name`: nullopt when the kernel answers ENODEV.
platform::Awaitable<platform::Result<std::optional<platform::rtnetlink::Message>>> get_link_by_name(
    platform::rtnetlink::Connection& rtnetlink, std::string_view name);

// The first IPv4 address of interface `index`, nullopt when it has none.
platform::Awaitable<platform::Result<std::optional<PodIpv4>>> ipv4_address_of(
    platform::rtnetlink::Connection& rtnetlink, int index);

// v4if0 as the IPv4 egress interface, when eth0 has no IPv4 address: it
// must be a veth (its peer index is appended to `host_veth_indexes`) with
// an IPv4 address. Nullopt when there is no v4if0.
struct Ipv4Egress {
  int index;
  PodIpv4 address;
};
platform::Awaitable<platform::Result<std::optional<Ipv4Egress>>> find_ipv4_egress(
    platform::rtnetlink::Connection& rtnetlink, std::vector<std::uint32_t>& host_veth_indexes);

}  // namespace kelvo::shim::network
