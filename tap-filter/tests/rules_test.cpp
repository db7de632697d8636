// The filter's pure rules, compiled natively from the program's own header.
#include <cstdint>

#include <gtest/gtest.h>

#include "tap-filter/bpf/tap_egress_rules.h"

namespace kelvo::tap_filter {
namespace {

// Packs the octets with the first one in the top byte, so v4(169, 254, 0, 1) is 0xa9fe0001. Each
// octet is widened before its shift, because a uint8_t would promote to int and 169 << 24 does not
// fit in one.
constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

TEST(TapEgressRules, IPv4DestinationsBlockedByRulesEightAndNine) {
  const struct {
    std::uint32_t dst;
    bool blocked;
  } cases[] = {
      {v4(0, 0, 0, 0), true},          {v4(0, 255, 255, 255), true},
      {v4(127, 0, 0, 1), true},        {v4(126, 255, 255, 255), false},
      {v4(1, 0, 0, 0), false},         {v4(169, 254, 169, 254), true},
      {v4(169, 254, 0, 1), true},      {v4(169, 254, 171, 5), false},
      {v4(169, 254, 168, 1), false},   {v4(169, 254, 164, 0), false},
      {v4(169, 254, 167, 255), false}, {v4(169, 254, 163, 255), true},
      {v4(169, 254, 172, 0), true},    {v4(169, 255, 0, 1), false},
      {v4(10, 0, 0, 1), false},        {TIME_SYNC_V4, true},
      {POD_IDENTITY_V4, true},
  };
  for (const auto& c : cases) EXPECT_EQ(v4_destination_blocked(c.dst), c.blocked) << std::hex << c.dst;
}

// Checks the constants against the ranges rather than the verdicts, so a changed address that
// leaves its range fails here by name.
TEST(TapEgressRules, ServiceAddressesLieWhereTheirRulesNeedThem) {
  EXPECT_TRUE(is_in(TIME_SYNC_V4, v4_prefix(v4(169, 254, 0, 0), 0xffff0000u)));
  EXPECT_TRUE(is_in(POD_IDENTITY_V4, v4_prefix(v4(169, 254, 0, 0), 0xffff0000u)));
  const auto services = v6_prefix(SERVICE_PREFIX_V6_ADDR, SERVICE_PREFIX_V6_MASK);
  // Shifting right by 120 leaves the top 8 of the 128 bits.
  EXPECT_EQ(SERVICE_PREFIX_V6_ADDR >> 120, 0xfdu);  // unique-local
  EXPECT_TRUE(is_in6(TIME_SYNC_V6, services));
  EXPECT_TRUE(is_in6(POD_IDENTITY_V6, services));
  EXPECT_TRUE(is_in6(DNS_RESOLVER_V6, services));
}

// TF_V6 takes the high and the low 64 bits, so 0xfe80 shifted left by 48 becomes the first group
// of the address. DNS_RESOLVER_V6 shares the service prefix with the two blocked services, yet has
// to stay reachable.
TEST(TapEgressRules, IPv6DestinationsBlockedByRulesFourToSix) {
  const struct {
    u128 dst;
    bool blocked;
  } cases[] = {
      {1, true},                                          // ::1
      {0, false},                                         // ::
      {TF_V6(0xfe80ull << 48, 1), true},                  // fe80::1
      {TF_V6(0xfebfull << 48, 1), true},                  // fe80::/10 upper end
      {TF_V6(0xfec0ull << 48, 1), false},                 // just outside
      {TF_V6(0, 0xffff0a000001ull), true},                // ::ffff:10.0.0.1
      {TF_V6(0, 0xfffe0a000001ull), false},               // not mapped
      {TF_V6(0x0064ff9b00000000ull, 0x0a000001), true},   // 64:ff9b::10.0.0.1
      {TF_V6(0x0064ff9b00000001ull, 0x0a000001), false},  // outside the /96
      {TIME_SYNC_V6, true},
      {POD_IDENTITY_V6, true},
      {DNS_RESOLVER_V6, false},
      {TF_V6(0x20010db800000000ull, 1), false},  // global
      {TF_V6(0xff02ull << 48, 1), false},        // multicast: not blocked here
  };
  for (const auto& c : cases) {
    // The 128-bit value is printed as two 64-bit halves without zero padding, so fe80::1 shows as
    // fe80000000000000:1.
    EXPECT_EQ(v6_destination_blocked(c.dst), c.blocked)
        << std::hex << static_cast<std::uint64_t>(c.dst >> 64) << ":" << static_cast<std::uint64_t>(c.dst);
  }
}

TEST(TapEgressRules, ProtocolListsAndDnsPort) {
  // Runs through every value of a one-byte protocol field, so an addition to either list fails
  // too. ICMP may pass only in IPv4 and ICMPv6 only in IPv6.
  for (int protocol = 0; protocol < 256; ++protocol) {
    const bool common =
        protocol == NH_TCP || protocol == NH_UDP || protocol == NH_ESP || protocol == NH_AH || protocol == NH_SCTP;
    EXPECT_EQ(v4_protocol_allowed(protocol), common || protocol == NH_ICMP) << protocol;
    EXPECT_EQ(v6_next_header_allowed(protocol), common || protocol == NH_ICMPV6) << protocol;
  }
  EXPECT_EQ(port_verdict(TF_BE16(53)), ADMIT_DNS);
  // The port is taken in network byte order. On a little-endian machine a plain 53 (0x0035) is
  // therefore port 0x3500, or 13568, and not DNS.
  EXPECT_EQ(port_verdict(53), ADMIT);
  EXPECT_EQ(port_verdict(TF_BE16(5353)), ADMIT);
}

TEST(TapEgressRules, ABucketLetsItsBurstThroughThenOnePerInterval) {
  const std::uint64_t now = 1'000'000'000'000;
  // The burst divided by the interval gives the number let through at once: 33,333,333,300 /
  // 333,333,333 is 100.
  struct {
    const char* what;
    std::uint64_t interval;
    std::uint64_t burst;
    int at_once;
  } cases[] = {
      {"time sync", NTP_INTERVAL_NS, NTP_BURST_NS, 10},
      {"pod identity", POD_IDENTITY_INTERVAL_NS, POD_IDENTITY_BURST_NS, 50},
      {"dns 3/s", 333'333'333, 33'333'333'300, 100},
      {"dns beyond 500M/s", 1, 100, 100},
  };
  for (const auto& c : cases) {
    // A zero word is a bucket with its whole burst available. The clock stands still in the loop,
    // so nothing refills while it drains.
    __u64 full_at = 0;
    int passed = 0;
    while (bucket_allow(&full_at, now, c.interval, c.burst)) ++passed;
    EXPECT_EQ(passed, c.at_once) << c.what;
    const __u64 refused_at = full_at;
    EXPECT_FALSE(bucket_allow(&full_at, now, c.interval, c.burst)) << c.what;
    EXPECT_EQ(full_at, refused_at) << c.what << ": a refusal leaves the word alone";
    // One interval later exactly one more passes. Had the refusals above moved the word, this call
    // would be refused as well.
    EXPECT_TRUE(bucket_allow(&full_at, now + c.interval, c.interval, c.burst)) << c.what;
    EXPECT_FALSE(bucket_allow(&full_at, now + c.interval, c.interval, c.burst)) << c.what;
  }
}

}  // namespace
}  // namespace kelvo::tap_filter
