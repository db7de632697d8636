/*
 * Checks the decisions made from link attributes and route entries, with no real interface
 * involved. LinkAttributes encodes attributes into a netlink message and parses them back, so
 * link_facts and veth_peer_index receive what a client would read. The route tests cover which
 * entries are kept, then how they are sorted, stripped of duplicates and searched for the IPv6
 * default gateway, which relies on that sorted order.
 */
#include "shim/network/pod_facts.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::shim::network {
namespace {

namespace rtnetlink = platform::rtnetlink;

// Link attributes as the kernel lays them out, parsed back by the client.
class LinkAttributes {
 public:
  LinkAttributes& mtu(std::uint32_t value) {
    request_.put_u32(IFLA_MTU, value);
    return *this;
  }
  LinkAttributes& address(std::vector<std::uint8_t> bytes) {
    request_.put(IFLA_ADDRESS, std::as_bytes(std::span(bytes)));
    return *this;
  }
  LinkAttributes& link(std::uint32_t peer) {
    request_.put_u32(IFLA_LINK, peer);
    return *this;
  }
  LinkAttributes& kind(const char* kind) {
    const auto info = request_.begin_nest(IFLA_LINKINFO);
    // A null kind still writes the IFLA_LINKINFO nest, only without a kind inside. That differs
    // from not calling kind() at all, and veth_peer_index treats the two differently.
    if (kind) request_.put_str(IFLA_INFO_KIND, kind);
    request_.end_nest(info);
    return *this;
  }
  std::vector<rtnetlink::Attribute> parsed() {
    // The message is stored in the object instead of a local, so it lives on while the returned
    // attributes are used.
    message_.emplace(request_.bytes());
    // Attributes start after the fixed ifinfomsg header, so its size is the offset to parse from.
    return message_->attributes(sizeof(ifinfomsg)).value();
  }

 private:
  // The initialiser writes the header before a setter can run, since attributes have to follow it.
  rtnetlink::MessageBuilder request_ = [] {
    rtnetlink::MessageBuilder request(RTM_NEWLINK, 0);
    request.put_header<ifinfomsg>();
    return request;
  }();
  std::optional<rtnetlink::Message> message_;
};

TEST(NetworkSetupFacts, LinkFactsTakeTheMtuAndTheFirstSixByteAddress) {
  struct Case {
    const char* what;
    LinkAttributes attributes;
    std::uint32_t mtu;
    MacAddress mac;
  };
  // Without an MTU attribute 1500 is expected, and without a 6-byte address an all-zero MAC. In
  // the last case the 8-byte address is passed over and the first of the two 6-byte ones wins. The
  // array is not const because parsed() modifies its object.
  Case cases[] = {
      {"no MTU, no address", LinkAttributes(), 1500, {}},
      {"MTU", LinkAttributes().mtu(9001), 9001, {}},
      {"first 6-byte address after a longer one",
       LinkAttributes().address({1, 2, 3, 4, 5, 6, 7, 8}).address({2, 0, 0, 0, 0, 1}).address({2, 0, 0, 0, 0, 2}),
       1500,
       {2, 0, 0, 0, 0, 1}},
  };
  for (auto& c : cases) {
    const auto facts = link_facts(4, c.attributes.parsed());
    EXPECT_EQ(facts.index, 4) << c.what;
    EXPECT_EQ(facts.mtu, c.mtu) << c.what;
    EXPECT_EQ(facts.mac, c.mac) << c.what;
  }
}

TEST(NetworkSetupFacts, VethPeerIndexFailsClosedOnShapesItCannotRead) {
  struct Case {
    const char* what;
    LinkAttributes attributes;
    std::optional<std::uint32_t> peer;
    std::string error;
  };
  // Separates "no peer" from "cannot tell". A macvlan, or link info without a kind, gives an empty
  // value even with IFLA_LINK present. A veth lacking IFLA_LINK, or IFLA_LINK without link info,
  // is an error instead of a guess.
  Case cases[] = {
      {"veth with peer", LinkAttributes().kind("veth").link(17), 17, ""},
      {"veth without IFLA_LINK", LinkAttributes().kind("veth"), std::nullopt,
       "eth0 is a veth but has no peer ifindex (IFLA_LINK)"},
      {"macvlan with IFLA_LINK", LinkAttributes().kind("macvlan").link(3), std::nullopt, ""},
      {"link info without kind", LinkAttributes().kind(nullptr).link(3), std::nullopt, ""},
      {"IFLA_LINK without link info", LinkAttributes().link(3), std::nullopt,
       "eth0 has IFLA_LINK but no IFLA_INFO_KIND; cannot determine interface type (fail closed)"},
      {"neither", LinkAttributes(), std::nullopt, ""},
  };
  for (auto& c : cases) {
    const auto peer = veth_peer_index("eth0", c.attributes.parsed());
    // An empty error text marks a case that must succeed; the successful value may itself be an
    // empty optional.
    if (c.error.empty()) {
      ASSERT_TRUE(peer) << c.what << ": " << peer.error().to_string();
      EXPECT_EQ(*peer, c.peer) << c.what;
    } else {
      ASSERT_FALSE(peer) << c.what;
      EXPECT_EQ(peer.error().to_string(), c.error) << c.what;
    }
  }
}

Ipv4RouteEntry route4(const char* destination, const char* gateway, std::uint8_t prefix) {
  return {boost::asio::ip::make_address_v4(destination), boost::asio::ip::make_address_v4(gateway), prefix};
}

Ipv6RouteEntry route6(const char* destination, const char* gateway, std::uint8_t prefix) {
  return {boost::asio::ip::make_address_v6(destination), boost::asio::ip::make_address_v6(gateway), prefix};
}

TEST(NetworkSetupFacts, RouteFiltersDropLoopbackLinkLocalNetworksAndMulticast) {
  const std::pair<Ipv4RouteEntry, bool> ipv4[] = {
      {route4("0.0.0.0", "10.0.0.1", 0), true},   {route4("10.0.0.0", "0.0.0.0", 24), true},
      {route4("127.0.0.0", "0.0.0.0", 8), false}, {route4("10.9.0.0", "127.0.0.1", 16), false},
      {route4("126.255.0.0", "0.0.0.0", 16), true},
  };
  for (const auto& [route, kept] : ipv4) EXPECT_EQ(keeps_ipv4_route(route), kept) << route.destination;

  // Link-local depends on the prefix too: fe80::/64 is dropped, while the host routes fe80::1/128
  // and febf::/128 stay, as does a default route whose gateway is link-local. fec0:: lies just
  // past fe80::/10. Loopback counts as destination or gateway here as well.
  const std::pair<Ipv6RouteEntry, bool> ipv6[] = {
      {route6("::", "fe80::1", 0), true},          {route6("fd00::", "::", 64), true},
      {route6("fe80::", "::", 64), false},         {route6("fe80::1", "::", 128), true},
      {route6("febf::", "::", 128), true},         {route6("fec0::", "::", 10), true},
      {route6("ff00::", "::", 8), false},          {route6("::1", "::", 128), false},
      {route6("fd00::", "::1", 64), false},
  };
  for (const auto& [route, kept] : ipv6) EXPECT_EQ(keeps_ipv6_route(route), kept) << route.destination;
}

TEST(NetworkSetupFacts, Ipv6RoutesSortByGroupsAndDropDuplicatesThenGiveTheDefaultGateway) {
  // Eight entries with fd00::/64 given twice, so seven remain. Addresses order by value, not by
  // text: 0:ff:: comes before 1::. Equal destinations are separated by gateway, as in the three
  // default routes, or by prefix, with 48 before 64.
  std::vector routes{route6("fd00::", "::", 64),     route6("::", "fe80::2", 0), route6("fd00::", "::", 48),
                     route6("::", "fe80::1", 0),     route6("fd00::", "::", 64), route6("::", "::", 0),
                     route6("1::", "::", 64),        route6("0:ff::", "::", 64)};
  sort_unique(routes);
  const std::vector expected{route6("::", "::", 0),      route6("::", "fe80::1", 0), route6("::", "fe80::2", 0),
                             route6("0:ff::", "::", 64), route6("1::", "::", 64),    route6("fd00::", "::", 48),
                             route6("fd00::", "::", 64)};
  EXPECT_EQ(routes, expected);
  // The first default route has the unspecified gateway "::" and is passed over; fe80::1 is the
  // next one in sorted order.
  EXPECT_EQ(ipv6_default_gateway(routes), boost::asio::ip::make_address_v6("fe80::1"));
  // A gateway on a /64 route does not count, so with no usable default route the answer is empty.
  EXPECT_EQ(ipv6_default_gateway({route6("::", "::", 0), route6("fd00::", "fe80::1", 64)}), std::nullopt);
}

}  // namespace
}  // namespace kelvo::shim::network
