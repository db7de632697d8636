/*
 * Feeds a pod's traffic into a TAP device: it creates the device, reads eth0's link facts,
 * addresses, routes and permanent neighbours over rtnetlink, then redirects ingress and installs
 * the TAP filters. setup_network_in_netns hands setup_network to the namespace runner;
 * setup_network creates the TAP, and set_up does the rest over one connection, reading everything
 * before it changes a link. A Footprint travels with the work and records what exists so far, and
 * undo works from it after a failure. UndoUndelivered rebuilds a Footprint from a finished result
 * that nobody is waiting for.
 */
#include "shim/network/setup.hpp"

#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "platform/log/logger.hpp"
#include "shim/network/log_target.hpp"
#include "shim/network/netns.hpp"
#include "shim/network/pod_facts.hpp"
#include "shim/network/redirect.hpp"
#include "shim/network/tap.hpp"
#include "shim/network/cleanup_network.hpp"
#include "tap-filter/loader.hpp"

namespace kelvo::shim::network {

namespace rtnetlink = platform::rtnetlink;
using platform::Awaitable;
using platform::Error;
using platform::Result;
using rtnetlink::Attribute;
using rtnetlink::Message;

namespace {

// Burst handed to the filter beside the configurable rate. filter_config passes it whatever the
// rate is, so a rate of 0, which means no DNS limit, still comes with a burst of 100.
constexpr std::uint32_t kDnsBurstPackets = 100;

// What a set-up has made in the namespace so far, for its undo.
struct Footprint {
  // The flags start false because a running set-up raises them one by one; UndoUndelivered passes
  // them in, since by then the work is complete.
  explicit Footprint(std::string tap_name, bool tap = false, bool eth0_qdisc = false, bool v4if0_qdisc = false)
      : tap_name(std::move(tap_name)), tap(tap), eth0_qdisc(eth0_qdisc), v4if0_qdisc(v4if0_qdisc) {}

  // Undo finds the TAP by name, not by a remembered index.
  std::string tap_name;
  // Raised only after create_tap has succeeded. The TAP's own qdisc and filters need no flag, as
  // deleting the link takes them with it.
  bool tap;
  // Written through a pointer handed to redirect_ingress, apart from its result, so the flag
  // survives an error return.
  bool eth0_qdisc;
  bool v4if0_qdisc;
};

// The payload length must match the address type exactly: 4 bytes for IPv4, 16 for IPv6. Anything
// else gives nullopt, which permanent_neighbours relies on to tell the two families apart.
template <class Address>
std::optional<Address> address_in(const Attribute& attribute) {
  typename Address::bytes_type bytes;
  if (attribute.payload.size() != bytes.size()) return std::nullopt;
  std::memcpy(bytes.data(), attribute.payload.data(), bytes.size());
  return Address(bytes);
}

template <class Address>
Address address_or_unspecified(const std::vector<Attribute>& attributes, std::uint16_t type) {
  for (const auto& attribute : attributes) {
    if (attribute.type == type) return address_in<Address>(attribute).value_or(Address());
  }
  return Address();
}

// `header_size` is the size of the fixed struct ahead of the attributes, so it must fit the
// message's type: ifinfomsg for links, ifaddrmsg for addresses, rtmsg for routes, ndmsg for
// neighbours.
Result<std::vector<Attribute>> attributes_of(const Message& message, std::size_t header_size) {
  auto attributes = message.attributes(header_size);
  if (!attributes) return std::unexpected(Error("malformed rtnetlink message"));
  return std::move(*attributes);
}

rtnetlink::MessageBuilder link_lookup(std::string_view name) {
  rtnetlink::MessageBuilder lookup(RTM_GETLINK, NLM_F_REQUEST);
  lookup.put_header<ifinfomsg>();
  lookup.put_str(IFLA_IFNAME, name);
  return lookup;
}

// The address dump, each message of family `family` and interface `index` to `read`.
Awaitable<Result<void>> dump_addresses(rtnetlink::Connection& connection, std::uint8_t family, int index,
                                       std::function<Result<rtnetlink::Visit>(const ifaddrmsg&, const Message&)> read) {
  rtnetlink::MessageBuilder request(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP);
  request.put_header<ifaddrmsg>();
  // The request sets neither family nor interface, so the selection happens here. When the caller
  // asks for AF_INET6 on index 3, an IPv4 address on 3 and an IPv6 address on 2 are both passed
  // over.
  auto of_interface = [family, index, read = std::move(read)](const Message& message) -> Result<rtnetlink::Visit> {
    const auto header = message.family_header<ifaddrmsg>();
    if (!header || header->ifa_family != family || static_cast<int>(header->ifa_index) != index) {
      return rtnetlink::Visit::Continue;
    }
    return read(*header, message);
  };
  co_return co_await connection.dump(std::move(request), std::move(of_interface));
}

// The route dump of `family`, each route as an `Entry` to `read`.
template <class Entry, class Read>
Awaitable<Result<void>> dump_routes(rtnetlink::Connection& connection, std::uint8_t family, Read read) {
  using Address = decltype(Entry::destination);
  rtnetlink::MessageBuilder request(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  auto& route = request.put_header<rtmsg>();
  route.rtm_family = family;
  route.rtm_table = RT_TABLE_MAIN;
  route.rtm_protocol = RTPROT_STATIC;
  route.rtm_scope = RT_SCOPE_UNIVERSE;
  route.rtm_type = RTN_UNICAST;
  auto each_route = [read = std::move(read)](const Message& message) -> Result<rtnetlink::Visit> {
    const auto header = message.family_header<rtmsg>();
    auto attributes = attributes_of(message, sizeof(rtmsg));
    if (header && attributes) {
      read(Entry{address_or_unspecified<Address>(*attributes, RTA_DST),
                 address_or_unspecified<Address>(*attributes, RTA_GATEWAY), header->rtm_dst_len});
    }
    return rtnetlink::Visit::Continue;
  };
  co_return co_await connection.dump(std::move(request), std::move(each_route));
}

// The first IPv6 address outside fe80::/10 of `index`: the last such address
// of the first message that has one.
Awaitable<Result<std::optional<PodIpv6>>> global_ipv6_address(rtnetlink::Connection& connection, int index) {
  // `read` refers to this local. That holds because the coroutine frame stays alive until the
  // awaited dump has finished.
  std::optional<PodIpv6> found;
  auto read = [&found](const ifaddrmsg& header, const Message& message) -> Result<rtnetlink::Visit> {
    auto attributes = attributes_of(message, sizeof(ifaddrmsg));
    if (!attributes) return std::unexpected(attributes.error());
    for (const auto& attribute : *attributes) {
      if (attribute.type != IFA_ADDRESS) continue;
      const auto address = address_in<Ipv6Address>(attribute);
      if (!address || address->is_link_local()) continue;
      // Checked only once an address qualifies, so a bad prefix on a link-local address is no
      // error. 128 passes, 129 does not.
      if (header.ifa_prefixlen > 128) return std::unexpected(Error("invalid IP prefix length"));
      found = PodIpv6{*address, header.ifa_prefixlen};
    }
    return found ? rtnetlink::Visit::Stop : rtnetlink::Visit::Continue;
  };
  auto dumped = co_await dump_addresses(connection, AF_INET6, index, std::move(read));
  if (!dumped) co_return std::unexpected(std::move(dumped.error()));
  co_return found;
}

// Kept routes stay in the order they arrived; only the IPv6 list is sorted.
Awaitable<Result<std::vector<Ipv4RouteEntry>>> ipv4_routes(rtnetlink::Connection& connection) {
  std::vector<Ipv4RouteEntry> routes;
  auto keep = [&routes](const Ipv4RouteEntry& route) {
    if (keeps_ipv4_route(route)) routes.push_back(route);
  };
  auto dumped = co_await dump_routes<Ipv4RouteEntry>(connection, AF_INET, std::move(keep));
  if (!dumped) co_return std::unexpected(std::move(dumped.error()));
  co_return routes;
}

Awaitable<Result<std::vector<Ipv6RouteEntry>>> ipv6_routes(rtnetlink::Connection& connection) {
  std::vector<Ipv6RouteEntry> routes;
  auto keep = [&routes](const Ipv6RouteEntry& route) {
    // Building the three strings is put off until they are logged, so a skipped route costs no
    // formatting unless debug logging is on.
    const auto text = [&] {
      return std::tuple(route.destination.to_string(), route.prefix_len, route.gateway.to_string());
    };
    if (keeps_ipv6_route(route)) {
      const auto [destination, prefix, gateway] = text();
      platform::log::info(kNetworkLogTarget, "ipv6 route collect: {}/{} via {}", destination, prefix, gateway);
      routes.push_back(route);
    } else if (platform::log::log_enabled(platform::log::Level::Debug, kNetworkLogTarget)) {
      const auto [destination, prefix, gateway] = text();
      platform::log::debug(kNetworkLogTarget, "ipv6 route skip: {}/{} via {}", destination, prefix, gateway);
    }
  };
  auto dumped = co_await dump_routes<Ipv6RouteEntry>(connection, AF_INET6, std::move(keep));
  if (!dumped) co_return std::unexpected(std::move(dumped.error()));
  // Works on the complete list, hence after the dump. `keep` has logged every kept route by then,
  // repeated ones included.
  sort_unique(routes);
  co_return routes;
}

struct Neighbours {
  std::vector<Ipv4Neighbour> ipv4;
  std::vector<Ipv6Neighbour> ipv6;
};

Awaitable<Result<Neighbours>> permanent_neighbours(rtnetlink::Connection& connection) {
  rtnetlink::MessageBuilder request(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  request.put_header<ndmsg>();
  Neighbours neighbours;
  auto keep = [&neighbours](const Message& message) -> Result<rtnetlink::Visit> {
    const auto header = message.family_header<ndmsg>();
    auto attributes = attributes_of(message, sizeof(ndmsg));
    // The state is compared as a whole, so learned entries such as NUD_REACHABLE or NUD_STALE are
    // left out. A malformed message is skipped and does not fail the set-up.
    if (!header || !attributes || header->ndm_state != NUD_PERMANENT) return rtnetlink::Visit::Continue;
    std::optional<MacAddress> mac;
    // Points into `attributes`, so it is valid only within this call. Address and MAC may come in
    // either order, which is why the pair is judged after the loop.
    const Attribute* destination = nullptr;
    for (const auto& attribute : *attributes) {
      if (attribute.type == NDA_DST) destination = &attribute;
      // A MacAddress holds 6 bytes. A link-layer address of another length leaves `mac` empty, and
      // the entry is dropped below.
      if (attribute.type == NDA_LLADDR && attribute.payload.size() == 6) {
        mac.emplace();
        std::memcpy(mac->data(), attribute.payload.data(), 6);
      }
    }
    if (!destination || !mac) return rtnetlink::Visit::Continue;
    // At most one of these two matches, since a payload cannot be both 4 and 16 bytes long.
    if (const auto v4 = address_in<Ipv4Address>(*destination)) neighbours.ipv4.push_back({*v4, *mac});
    if (const auto v6 = address_in<Ipv6Address>(*destination)) neighbours.ipv6.push_back({*v6, *mac});
    return rtnetlink::Visit::Continue;
  };
  auto dumped = co_await connection.dump(std::move(request), std::move(keep));
  if (!dumped) co_return std::unexpected(std::move(dumped.error()));
  co_return neighbours;
}

std::optional<tap_filter::Ipv6Number> as_number(const std::optional<Ipv6Address>& address) {
  if (!address) return std::nullopt;
  tap_filter::Ipv6Number number = 0;
  // Most significant byte first: fd00::5 gives 0xfd, then 0xfd00, and after 16 rounds the last
  // byte, 0x05, sits in the lowest eight bits.
  for (const auto byte : address->to_bytes()) number = number << 8 | byte;
  return number;
}

// Reads the addresses and the IPv6 routes out of `network`, so set_up must have filled them before
// it calls this. An address the pod lacks is passed as nullopt, not as zero.
tap_filter::TapFilterConfig filter_config(const SandboxNetwork& network, std::uint64_t dns_packets_per_second) {
  const auto pod_v4 =
      network.ipv4 ? std::optional<std::uint32_t>(network.ipv4->address.to_uint()) : std::optional<std::uint32_t>();
  const auto pod_v6 = network.ipv6 ? as_number(network.ipv6->address) : std::nullopt;
  return tap_filter::TapFilterConfig(dns_packets_per_second, kDnsBurstPackets, pod_v4, pod_v6,
                                     as_number(ipv6_default_gateway(network.ipv6_routes)));
}

// Returns at the first error and leaves the undoing to setup_network, which sees the progress
// through `footprint`. Since the reads come first, a failure among them leaves nothing but the TAP
// to remove.
Awaitable<Result<NetworkSetupResult>> set_up(rtnetlink::Connection& connection, const SetupArguments& arguments,
                                             Footprint& footprint) {
  NetworkSetupResult result;
  auto& network = result.network;
  network.tap_name = arguments.tap_name;
  network.netns_path = arguments.netns_path;

  // eth0 is required. This sends the lookup itself instead of calling get_link_by_name, so an
  // ENODEV answer is returned as an error and an empty reply becomes "interface not found".
  auto eth0_replies = co_await connection.request(link_lookup(kPodInterface));
  if (!eth0_replies) co_return std::unexpected(std::move(eth0_replies.error()));
  const auto eth0_header = eth0_replies->empty() ? std::nullopt : eth0_replies->front().family_header<ifinfomsg>();
  if (!eth0_header) co_return std::unexpected(Error(fmt::format("interface not found: {}", kPodInterface)));
  auto eth0_attributes = attributes_of(eth0_replies->front(), sizeof(ifinfomsg));
  if (!eth0_attributes) co_return std::unexpected(std::move(eth0_attributes.error()));
  const auto eth0 = link_facts(eth0_header->ifi_index, *eth0_attributes);
  network.mac = eth0.mac;
  network.mtu = eth0.mtu;

  auto eth0_peer = veth_peer_index(kPodInterface, *eth0_attributes);
  if (!eth0_peer) co_return std::unexpected(std::move(eth0_peer.error()));
  // An eth0 without a veth peer is accepted and adds no index, while find_ipv4_egress rejects a
  // v4if0 without one.
  if (*eth0_peer) result.host_veth_indexes.push_back(**eth0_peer);

  auto ipv4 = co_await ipv4_address_of(connection, eth0.index);
  if (!ipv4) co_return std::unexpected(std::move(ipv4.error()));
  network.ipv4 = *ipv4;
  std::optional<int> v4if0;
  if (!network.ipv4) {
    auto egress = co_await find_ipv4_egress(connection, result.host_veth_indexes);
    if (!egress) co_return std::unexpected(std::move(egress.error()));
    if (*egress) {
      v4if0 = (*egress)->index;
      network.ipv4 = (*egress)->address;
    }
  }

  auto routes4 = co_await ipv4_routes(connection);
  if (!routes4) co_return std::unexpected(std::move(routes4.error()));
  network.ipv4_routes = std::move(*routes4);

  auto neighbours = co_await permanent_neighbours(connection);
  if (!neighbours) co_return std::unexpected(std::move(neighbours.error()));
  network.ipv4_neighbours = std::move(neighbours->ipv4);
  network.ipv6_neighbours = std::move(neighbours->ipv6);

  auto ipv6 = co_await global_ipv6_address(connection, eth0.index);
  if (!ipv6) co_return std::unexpected(std::move(ipv6.error()));
  network.ipv6 = *ipv6;

  auto routes6 = co_await ipv6_routes(connection);
  if (!routes6) co_return std::unexpected(std::move(routes6.error()));
  network.ipv6_routes = std::move(*routes6);

  // The TAP gets eth0's MAC and MTU, so eth0's link facts must be in by now. The index returned is
  // the target of the redirects and the device the filters go on.
  auto tap = co_await configure_tap(connection, arguments.tap_name, network.mac, network.mtu);
  if (!tap) co_return std::unexpected(std::move(tap.error()));

  if (auto txq = co_await set_txqueuelen(connection, eth0.index); !txq) co_return std::unexpected(txq.error());
  auto eth0_redirect = co_await redirect_ingress(connection, eth0.index, *tap, &footprint.eth0_qdisc);
  if (!eth0_redirect) co_return std::unexpected(std::move(eth0_redirect.error()));
  if (v4if0) {
    if (auto txq = co_await set_txqueuelen(connection, *v4if0); !txq) co_return std::unexpected(txq.error());
    auto v4if0_redirect = co_await redirect_ingress(connection, *v4if0, *tap, &footprint.v4if0_qdisc);
    if (!v4if0_redirect) co_return std::unexpected(std::move(v4if0_redirect.error()));
  }

  auto filters =
      co_await install_tap_filters(connection, *tap, filter_config(network, arguments.dns_packets_per_second), v4if0,
                                   eth0.index);
  if (!filters) co_return std::unexpected(std::move(filters.error()));
  co_return result;
}

void warn_undo(std::string_view what, const Error& error) {
  platform::log::warn(kNetworkLogTarget, "undoing the failed network set-up: {}: {}", what, error.to_string());
}

// Deletes link `name`, or only its ingress qdisc.
Awaitable<void> undo_one(rtnetlink::Connection& connection, std::string_view name, bool whole_link) {
  const auto what = whole_link ? fmt::format("deleting {}", name) : fmt::format("deleting the ingress qdisc of {}", name);
  auto found = co_await get_link_by_name(connection, name);
  if (!found) co_return warn_undo(what, found.error());
  // An absent link and a reply without a usable header end the same way: logged, with nothing
  // removed.
  const auto header = *found ? (*found)->family_header<ifinfomsg>() : std::nullopt;
  if (!header) co_return warn_undo(what, Error("no such device"));
  Result<void> removed;
  if (whole_link) {
    removed = co_await delete_link(connection, header->ifi_index);
  } else {
    removed = co_await remove_ingress_qdisc(connection, header->ifi_index);
  }
  if (!removed) warn_undo(what, removed.error());
}

// Removes what `footprint` says the set-up made; each failure is logged and passed over.
Awaitable<void> undo(const RtnetlinkOpener& open, const Footprint& footprint) {
  // Spares opening a connection when there is nothing to remove.
  if (!footprint.tap && !footprint.eth0_qdisc && !footprint.v4if0_qdisc) co_return;
  // A fresh connection is needed: the set-up's own was local to open_and_set_up and is gone by
  // now, and UndoUndelivered never had one.
  auto connection = open(co_await boost::asio::this_coro::executor);
  if (!connection) {
    warn_undo("opening rtnetlink", connection.error());
    co_return;
  }
  // The redirecting qdiscs go before the TAP they point at. undo_one returns no error, so one
  // failed removal does not stop the next.
  if (footprint.eth0_qdisc) co_await undo_one(*connection, kPodInterface, false);
  if (footprint.v4if0_qdisc) co_await undo_one(*connection, kIpv4EgressInterface, false);
  if (footprint.tap) co_await undo_one(*connection, footprint.tap_name, true);
}

// The runner's action for a set-up whose caller stopped waiting.
class UndoUndelivered {
 public:
  explicit UndoUndelivered(RtnetlinkOpener open) : open_(std::move(open)) {}

  Awaitable<void> operator()(Result<NetworkSetupResult> result) const {
    // A failed set-up has already been undone by setup_network, so only a success is left to take
    // back.
    if (!result) co_return;
    // Success means that the TAP and eth0's redirect are in place, so both flags are simply true.
    // Whether v4if0 was used depends on the pod and is asked of the record.
    const Footprint footprint(result->network.tap_name, true, true, result->network.uses_ipv4_egress_interface());
    co_await undo(open_, footprint);
  }

 private:
  RtnetlinkOpener open_;
};

// The connection lives in this coroutine alone and is gone before setup_network starts undoing.
// Both references point into setup_network's frame, which waits here.
Awaitable<Result<NetworkSetupResult>> open_and_set_up(const SetupArguments& arguments, Footprint& footprint) {
  auto connection = arguments.open(co_await boost::asio::this_coro::executor);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  co_return co_await set_up(*connection, arguments, footprint);
}

}  // namespace

Result<rtnetlink::Connection> open_rtnetlink(const boost::asio::any_io_executor& executor) {
  return rtnetlink::Connection::open(executor);
}

// An empty reply counts as absence just like ENODEV; other errors are passed on. Callers have two
// layers to check, the Result first and then the optional.
Awaitable<Result<std::optional<Message>>> get_link_by_name(rtnetlink::Connection& connection, std::string_view name) {
  auto replies = co_await connection.request(link_lookup(name));
  if (!replies) {
    if (replies.error().os_errno() == ENODEV) co_return std::nullopt;
    co_return std::unexpected(std::move(replies.error()));
  }
  if (replies->empty()) co_return std::nullopt;
  co_return std::move(replies->front());
}

Awaitable<Result<std::optional<PodIpv4>>> ipv4_address_of(rtnetlink::Connection& connection, int index) {
  std::optional<PodIpv4> found;
  auto read = [&found](const ifaddrmsg& header, const Message& message) -> Result<rtnetlink::Visit> {
    auto attributes = attributes_of(message, sizeof(ifaddrmsg));
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    for (const auto& attribute : *attributes) {
      if (attribute.type != IFA_ADDRESS) continue;
      const auto address = address_in<Ipv4Address>(attribute);
      if (!address) continue;
      // 32 passes, 33 is an error.
      if (header.ifa_prefixlen > 32) return std::unexpected(Error("invalid IP prefix length"));
      // The source is Eth0 whatever `index` is; find_ipv4_egress overwrites it with V4if0 for its
      // own interface.
      found = PodIpv4{*address, header.ifa_prefixlen, PodIpv4::Source::Eth0};
      return rtnetlink::Visit::Stop;
    }
    return rtnetlink::Visit::Continue;
  };
  auto dumped = co_await dump_addresses(connection, AF_INET, index, std::move(read));
  if (!dumped) co_return std::unexpected(std::move(dumped.error()));
  co_return found;
}

Awaitable<Result<std::optional<Ipv4Egress>>> find_ipv4_egress(rtnetlink::Connection& connection,
                                                              std::vector<std::uint32_t>& host_veth_indexes) {
  auto link = co_await get_link_by_name(connection, kIpv4EgressInterface);
  if (!link) co_return std::unexpected(std::move(link.error()));
  // Absence is an ordinary outcome. Once v4if0 exists, though, not being a veth or having no IPv4
  // address is an error that fails the whole set-up.
  if (!*link) co_return std::nullopt;
  const auto header = (*link)->family_header<ifinfomsg>();
  auto attributes = attributes_of(**link, sizeof(ifinfomsg));
  if (!header || !attributes) co_return std::unexpected(Error("malformed rtnetlink message"));
  auto peer = veth_peer_index(kIpv4EgressInterface, *attributes);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  if (!*peer) {
    co_return std::unexpected(
        Error(fmt::format("{}: is not a veth; cannot limit its connections (fail closed)", kIpv4EgressInterface)));
  }
  auto address = co_await ipv4_address_of(connection, header->ifi_index);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (!*address) {
    co_return std::unexpected(Error(fmt::format("interface not found: IPv4 address on {}", kIpv4EgressInterface)));
  }
  platform::log::info(kNetworkLogTarget, "{} found: IPv4 egress via {}/{}", kIpv4EgressInterface,
                      (*address)->address.to_string(), (*address)->prefix_len);
  // Appended only after all checks have passed, so an error leaves the caller's list as it was.
  host_veth_indexes.push_back(**peer);
  (*address)->source = PodIpv4::Source::V4if0;
  co_return Ipv4Egress{header->ifi_index, **address};
}

Awaitable<Result<NetworkSetupResult>> setup_network(SetupArguments arguments) {
  Footprint footprint(arguments.tap_name);
  auto created = create_tap(arguments.paths, arguments.tap_name, arguments.owner_uid, arguments.owner_gid);
  // No undo here: no flag is up yet, and create_tap makes the device persistent only in its last
  // step.
  if (!created) co_return std::unexpected(std::move(created.error()));
  footprint.tap = true;

  auto result = co_await open_and_set_up(arguments, footprint);
  // `result` keeps the failing step's error. undo merely logs its own failures, so they cannot
  // replace the cause.
  if (!result) co_await undo(arguments.open, footprint);
  co_return result;
}

Awaitable<Result<NetworkSetupResult>> setup_network_in_netns(SetupArguments arguments) {
  // Path and opener are copied out first, because the whole struct is moved into the lambda below.
  auto path = arguments.netns_path;
  UndoUndelivered undelivered(arguments.open);
  // setup_network takes its arguments by value, so its coroutine owns a copy and does not depend
  // on how long this lambda lives.
  auto operation = [arguments = std::move(arguments)] { return setup_network(arguments); };
  co_return co_await network::run_in_netns(std::move(path), std::move(operation), std::move(undelivered));
}

}  // namespace kelvo::shim::network
