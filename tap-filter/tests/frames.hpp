#pragma once

#include <cstdint>
#include <vector>

#include "tap-filter/loader.hpp"

// Ethernet frames as a guest would send them, for classifier tests.
namespace kelvo::tap_filter::testing {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

constexpr Ipv6Number v6(std::uint64_t high, std::uint64_t low) { return Ipv6Number{high} << 64 | low; }

Bytes ethernet(std::uint16_t ethertype, const Bytes& payload);

struct Ipv4 {
  std::uint32_t src;
  std::uint32_t dst;
  std::uint8_t protocol;
  // Flags and fragment offset, as in the header.
  std::uint16_t fragment = 0;
  // 32-bit words of options (NOPs).
  std::uint8_t option_words = 0;
  std::uint8_t version = 4;
};
Bytes ipv4(const Ipv4& header, const Bytes& payload);

struct Ipv6 {
  Ipv6Number src;
  Ipv6Number dst;
  std::uint8_t next_header;
};
Bytes ipv6(const Ipv6& header, const Bytes& payload);

// A TCP or UDP header start: source port 40000, then `dport`.
Bytes ports(std::uint16_t dport);
// A hop-by-hop or ICMPv6 header start whose first byte is `first`.
Bytes first_byte(std::uint8_t first);

// Whether the loaded classifier passes `frame` on (BPF_PROG_TEST_RUN).
bool passes(const LoadedFilter& filter, const Bytes& frame);

// The rate buckets in the program's `.bss`.
struct BucketWords {
  std::uint64_t dns;
  std::uint64_t ntp;
  std::uint64_t pod_identity;
};
BucketWords buckets(const LoadedFilter& filter);
void set_buckets(const LoadedFilter& filter, const BucketWords& words);

// CLOCK_MONOTONIC in nanoseconds, the program's clock.
std::uint64_t monotonic_ns();

}  // namespace kelvo::tap_filter::testing
