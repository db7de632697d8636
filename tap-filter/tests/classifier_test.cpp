// The loaded program run on crafted frames (BPF_PROG_TEST_RUN). The kernel
// refuses to run frames whose IP header is cut short, so those are not here.
#include <string>

#include <gtest/gtest.h>

#include "tap-filter/bpf/service_addresses.h"
#include "tap-filter/loader.hpp"
#include "tap-filter/tests/frames.hpp"

namespace kelvo::tap_filter {
namespace {

using namespace testing;

constexpr std::uint8_t kTcp = 6, kUdp = 17, kIcmp = 1, kIcmpv6 = 58, kHopByHop = 0;
// The address dual_stack configures; frames use it as their source, since any other IPv4 source
// counts as spoofed.
const std::uint32_t kPod4 = v4(10, 0, 0, 5);
const Ipv6Number kPod6 = v6(0x20010db800000000, 5);
// The shift puts fe80 in the top 16 bits, giving fe80::1. kLinkLocal is fe80::2, so rows can tell
// the gateway from another link-local host.
const Ipv6Number kGateway6 = v6(0xfe80ull << 48, 1);
const Ipv6Number kLinkLocal = v6(0xfe80ull << 48, 2);
const std::uint32_t kRemote4 = v4(8, 8, 8, 8);
const Ipv6Number kRemote6 = v6(0x20010db800000000, 0x99);

// Throws because a helper that returns a value cannot use ASSERT; gtest reports the exception as a
// failure. Each call loads a separate object with its own .bss, so its buckets start at zero.
LoadedFilter loaded(const TapFilterConfig& config) {
  auto filter = load(config);
  if (!filter) throw std::runtime_error(filter.error().to_string());
  return std::move(*filter);
}

TapFilterConfig dual_stack() { return TapFilterConfig(100, 100, kPod4, kPod6, kGateway6); }

struct Row {
  const char* what;
  Bytes frame;
  bool passes;
};

// Works on its own copy, and at() throws if the offset lies outside the frame.
Bytes with_byte(Bytes frame, std::size_t at, std::uint8_t value) {
  frame.at(at) = value;
  return frame;
}

// EXPECT lets the remaining rows run after a mismatch, with the label naming the bad one. All rows
// share one filter and therefore its buckets, so a table must stay below the bursts, such as 10
// time sync frames.
void check(const LoadedFilter& filter, const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(passes(filter, row.frame), row.passes) << row.what;
}

TEST(TapEgressClassifier, IPv4RulesAndOtherEtherTypes) {
  const auto filter = loaded(dual_stack());
  // 28 bytes is the length of an ARP message for IPv4 over Ethernet. The LLDP row carries the same
  // bytes, so only the EtherType can decide between the two.
  const Bytes arp(28, 0);
  // The fourth value of a header is the flags and fragment offset: 0x2000 is "more fragments",
  // 0x0010 an offset of 16 eight-byte units, 0x4000 "don't fragment", which alone does no harm.
  // The payload {0x9c, 0x40} is just source port 40000, so the destination port is missing. With
  // two option words the header is 28 bytes and the ports start at frame offset 42 instead of 34;
  // the row passes only if the program honours the header length.
  check(filter, {
                    {"ARP", ethernet(0x0806, arp), true},
                    {"VLAN tag in the frame", ethernet(0x8100, Bytes{0, 5, 0x08, 0x00}), false},
                    {"LLDP", ethernet(0x88cc, arp), false},
                    {"TCP to a remote", ipv4({kPod4, kRemote4, kTcp}, ports(443)), true},
                    {"ICMP to a remote", ipv4({kPod4, kRemote4, kIcmp}, {}), true},
                    {"ESP to a remote", ipv4({kPod4, kRemote4, 50}, {}), true},
                    {"GRE", ipv4({kPod4, kRemote4, 47}, {}), false},
                    {"spoofed source", ipv4({v4(10, 0, 0, 6), kRemote4, kTcp}, ports(443)), false},
                    {"DHCP request", ipv4({0, v4(255, 255, 255, 255), kUdp}, ports(67)), false},
                    {"first fragment", ipv4({kPod4, kRemote4, kUdp, 0x2000}, ports(443)), false},
                    {"later fragment", ipv4({kPod4, kRemote4, kUdp, 0x0010}, {}), false},
                    {"don't fragment", ipv4({kPod4, kRemote4, kUdp, 0x4000}, ports(443)), true},
                    {"version 5", ipv4({kPod4, kRemote4, kTcp, 0, 0, 5}, ports(443)), false},
                    {"TCP without its ports", ipv4({kPod4, kRemote4, kTcp}, {0x9c, 0x40}), false},
                    {"UDP without its ports", ipv4({kPod4, kRemote4, kUdp}, {}), false},
                    {"time sync, port 123", ipv4({kPod4, TIME_SYNC_V4, kUdp}, ports(123)), true},
                    {"time sync, port 123 after options", ipv4({kPod4, TIME_SYNC_V4, kUdp, 0, 2}, ports(123)), true},
                    {"time sync, port 124", ipv4({kPod4, TIME_SYNC_V4, kUdp}, ports(124)), false},
                    {"time sync over TCP", ipv4({kPod4, TIME_SYNC_V4, kTcp}, ports(123)), false},
                    {"pod identity, port 80", ipv4({kPod4, POD_IDENTITY_V4, kTcp}, ports(80)), true},
                    {"pod identity, port 443", ipv4({kPod4, POD_IDENTITY_V4, kTcp}, ports(443)), false},
                    {"pod identity over UDP", ipv4({kPod4, POD_IDENTITY_V4, kUdp}, ports(80)), false},
                    {"loopback", ipv4({kPod4, v4(127, 0, 0, 1), kTcp}, ports(80)), false},
                    {"this network", ipv4({kPod4, v4(0, 1, 2, 3), kTcp}, ports(80)), false},
                    {"instance metadata", ipv4({kPod4, v4(169, 254, 169, 254), kTcp}, ports(80)), false},
                    {"exempt link-local", ipv4({kPod4, v4(169, 254, 171, 1), kTcp}, ports(80)), true},
                    {"DNS over TCP", ipv4({kPod4, kRemote4, kTcp}, ports(53)), true},
                });
}

TEST(TapEgressClassifier, IPv6RulesInTheirOrder) {
  const auto filter = loaded(dual_stack());
  // ff02::2, the multicast group of all routers on the link.
  const Ipv6Number all_routers = v6(0xff02ull << 48, 2);
  // For ICMPv6 the payload's first byte is the type: 133 router solicitation, 135 and 136
  // neighbour discovery, 128 echo request. For hop-by-hop it names the header that follows, so 58
  // passes to ff02::16 and 17 does not. Neighbour discovery passes with link-local addresses that
  // TCP may not use, so it cannot be judged by the general address rules. The mapped and NAT64
  // rows both wrap 10.0.0.1. The last row overwrites frame offset 14, the first byte after the
  // Ethernet header, where the version sits.
  check(filter,
        {
            {"neighbour solicitation, link-local", ipv6({kLinkLocal, kGateway6, kIcmpv6}, first_byte(135)), true},
            {"neighbour advertisement from the pod", ipv6({kPod6, kLinkLocal, kIcmpv6}, first_byte(136)), true},
            {"echo request to the gateway", ipv6({kPod6, kGateway6, kIcmpv6}, first_byte(128)), true},
            {"echo request to another global", ipv6({kPod6, kRemote6, kIcmpv6}, first_byte(128)), true},
            {"echo request to a link-local host", ipv6({kPod6, kLinkLocal, kIcmpv6}, first_byte(128)), false},
            {"TCP to a remote", ipv6({kPod6, kRemote6, kTcp}, ports(443)), true},
            {"spoofed source", ipv6({kPod6 + 1, kRemote6, kTcp}, ports(443)), false},
            {"link-local source to a remote", ipv6({kLinkLocal, kRemote6, kTcp}, ports(443)), false},
            {"UDP without its ports", ipv6({kPod6, kRemote6, kUdp}, {0x9c}), false},
            {"time sync, port 123", ipv6({kPod6, TIME_SYNC_V6, kUdp}, ports(123)), true},
            {"time sync, port 124", ipv6({kPod6, TIME_SYNC_V6, kUdp}, ports(124)), false},
            {"time sync over TCP", ipv6({kPod6, TIME_SYNC_V6, kTcp}, ports(123)), false},
            {"pod identity, port 80", ipv6({kPod6, POD_IDENTITY_V6, kTcp}, ports(80)), true},
            {"pod identity, port 81", ipv6({kPod6, POD_IDENTITY_V6, kTcp}, ports(81)), false},
            {"another service", ipv6({kPod6, v6(0xfd000ec200000000, 0x99), kTcp}, ports(443)), false},
            {"DNS resolver over TCP 443", ipv6({kPod6, DNS_RESOLVER_V6, kTcp}, ports(443)), true},
            {"DNS resolver over TCP 53", ipv6({kPod6, DNS_RESOLVER_V6, kTcp}, ports(53)), true},
            {"loopback", ipv6({kPod6, 1, kTcp}, ports(80)), false},
            {"link-local destination", ipv6({kPod6, kLinkLocal, kTcp}, ports(80)), false},
            {"IPv4-mapped", ipv6({kPod6, v6(0, 0xffff0a000001), kTcp}, ports(80)), false},
            {"NAT64", ipv6({kPod6, v6(0x0064ff9b00000000, 0x0a000001), kTcp}, ports(80)), false},
            {"hop-by-hop before TCP from the pod", ipv6({kPod6, kRemote6, kHopByHop}, first_byte(kTcp)), false},
            {"hop-by-hop before ICMPv6 to ff02::16",
             ipv6({kLinkLocal, v6(0xff02ull << 48, 0x16), kHopByHop}, first_byte(kIcmpv6)), true},
            {"hop-by-hop before UDP to ff02::16",
             ipv6({kLinkLocal, v6(0xff02ull << 48, 0x16), kHopByHop}, first_byte(kUdp)), false},
            {"router solicitation", ipv6({kLinkLocal, all_routers, kIcmpv6}, first_byte(133)), true},
            {"version 4 in an IPv6 header", with_byte(ipv6({kPod6, kRemote6, kTcp}, ports(443)), 14, 0x45), false},
        });
}

TEST(TapEgressClassifier, TheAddressGlobalsAreReadAtRunTime) {
  // The same frame meets different configurations, so a changed verdict can come only from the
  // globals.
  const auto tcp_row = ipv4({kPod4, kRemote4, kTcp}, ports(443));
  const Ipv6Number all_routers = v6(0xff02ull << 48, 2);
  const auto without_v4 = loaded(TapFilterConfig(100, 100, std::nullopt, kPod6, kGateway6));
  const auto without_v6 = loaded(TapFilterConfig(100, 100, kPod4, std::nullopt, std::nullopt));
  EXPECT_TRUE(passes(loaded(dual_stack()), tcp_row));
  EXPECT_FALSE(passes(without_v4, tcp_row));
  // ARP passes even without an IPv4 address.
  EXPECT_TRUE(passes(without_v4, ethernet(0x0806, Bytes(28, 0))));
  // Without an IPv6 address, neighbour solicitation is still let through, while router
  // solicitation and listener reports are not. The echo row has neither a pod nor a gateway
  // address to match.
  check(without_v6,
        {
            {"neighbour solicitation", ipv6({kLinkLocal, kGateway6, kIcmpv6}, first_byte(135)), true},
            {"router solicitation", ipv6({kLinkLocal, all_routers, kIcmpv6}, first_byte(133)), false},
            {"listener report", ipv6({kLinkLocal, v6(0xff02ull << 48, 0x16), kHopByHop}, first_byte(kIcmpv6)), false},
            {"echo to the unknown gateway", ipv6({kPod6, kGateway6, kIcmpv6}, first_byte(128)), false},
        });
}

int passing(const LoadedFilter& filter, const Bytes& frame, int times) {
  int passed = 0;
  // Each pass adds 1. The frames go back to back, so tests of a burst rely on the loop ending
  // before another token falls due.
  for (int i = 0; i < times; ++i) passed += passes(filter, frame);
  return passed;
}

TEST(TapEgressClassifier, TimeSyncAndPodIdentityBucketsLetTheirBurstsThrough) {
  const auto filter = loaded(dual_stack());
  const auto time_sync = ipv4({kPod4, TIME_SYNC_V4, kUdp}, ports(123));
  // The burst is 10, so the eleventh frame is refused.
  EXPECT_EQ(passing(filter, time_sync, 11), 10);
  // 100 ms later, as far as the bucket can tell.
  auto words = buckets(filter);
  // The word is the time at which the bucket is full, not a count of tokens, so moving it back has
  // the effect of waiting. 100 ms is enough for one more frame but not for two.
  words.ntp -= 100'000'000;
  set_buckets(filter, words);
  EXPECT_EQ(passing(filter, time_sync, 2), 1);
  // Passes its full burst of 50 although the time sync bucket has just been drained, so the two do
  // not share a word.
  EXPECT_EQ(passing(filter, ipv6({kPod6, POD_IDENTITY_V6, kTcp}, ports(80)), 51), 50);
  // Neither class touched the DNS word, which still has its initial zero.
  EXPECT_EQ(buckets(filter).dns, 0u);
}

TEST(TapEgressClassifier, IPv4AndIPv6DnsDrainOneBucket) {
  // One packet a second with a burst of 2 gives an interval of 1 s and a burst of 2 s. The slow
  // rate leaves plenty of time for the refusals below before a token returns.
  const auto filter = loaded(TapFilterConfig(1, 2, kPod4, kPod6, kGateway6));
  const auto dns4 = ipv4({kPod4, kRemote4, kUdp}, ports(53));
  const auto dns6 = ipv6({kPod6, DNS_RESOLVER_V6, kUdp}, ports(53));
  // The two readings bracket the program's own clock reading for the first frame, from which both
  // tokens are counted.
  const auto before = monotonic_ns();
  EXPECT_TRUE(passes(filter, dns4));
  EXPECT_TRUE(passes(filter, dns6));
  const auto after = monotonic_ns();
  EXPECT_FALSE(passes(filter, dns4));
  EXPECT_FALSE(passes(filter, dns6));
  // Two one-second tokens taken from the same word.
  const auto dns = buckets(filter).dns;
  EXPECT_GE(dns, before + 2'000'000'000);
  // Also shows that refused frames take nothing: a third interval would put the word near before +
  // 3 s, past this bound.
  EXPECT_LE(dns, after + 2'000'000'000);
  // Port 5353 is not DNS to the program, so the empty bucket does not hold this frame back.
  EXPECT_TRUE(passes(filter, ipv4({kPod4, kRemote4, kUdp}, ports(5353))));

  const auto unlimited = loaded(TapFilterConfig(0, 100, kPod4, kPod6, kGateway6));
  // 300 frames exceed the configured burst of 100, which has no effect at rate 0; the word is not
  // even written.
  EXPECT_EQ(passing(unlimited, dns4, 300), 300);
  EXPECT_EQ(buckets(unlimited).dns, 0u);
}

}  // namespace
}  // namespace kelvo::tap_filter
