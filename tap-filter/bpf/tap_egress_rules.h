/* The TAP egress filter's decisions that need no packet access: address
 * prefixes, the rate buckets and the per-rule address and protocol tests.
 * Compiled into the eBPF program and natively for host tests. */
#ifndef KELVO_TAP_FILTER_RULES_H
#define KELVO_TAP_FILTER_RULES_H

#include "service_addresses.h"
#include "tap_egress_types.h"

#ifndef TF_INLINE
#define TF_INLINE static inline __attribute__((always_inline))
#endif

#define NTP_INTERVAL_NS 100000000ull
#define NTP_BURST_NS 1000000000ull
#define POD_IDENTITY_INTERVAL_NS 100000000ull
#define POD_IDENTITY_BURST_NS 5000000000ull

TF_INLINE struct v4_net v4_prefix(__u32 addr, __u32 mask) {
  struct v4_net net;
  net.addr = addr;
  net.mask = mask;
  return net;
}

TF_INLINE struct v6_net v6_prefix(u128 addr, u128 mask) {
  struct v6_net net;
  net.addr = addr;
  net.mask = mask;
  return net;
}

TF_INLINE int is_in(__u32 addr, struct v4_net net) { return (addr & net.mask) == net.addr; }

TF_INLINE int is_in6(u128 addr, struct v6_net net) { return (addr & net.mask) == net.addr; }

/* Whether the bucket lets one more frame through at `now`. The word changes
 * only by compare-and-swap; a frame that loses a race is refused. */
TF_INLINE int bucket_allow(__u64 *full_at, __u64 now, __u64 interval_ns, __u64 burst_ns) {
  __u64 old = *full_at;
  __u64 next = (old > now ? old : now) + interval_ns;
  if (next - now > burst_ns) return 0;
  return __sync_val_compare_and_swap(full_at, old, next) == old;
}

/* Rules 8 and 9 of the IPv4 classifier: "this network", loopback, and
 * link-local outside the three exempt ranges. */
TF_INLINE int v4_destination_blocked(__u32 dst) {
  if (is_in(dst, v4_prefix(0x00000000u, 0xff000000u)) || is_in(dst, v4_prefix(0x7f000000u, 0xff000000u))) {
    return 1;
  }
  return is_in(dst, v4_prefix(0xa9fe0000u, 0xffff0000u)) &&
         !is_in(dst, v4_prefix(0xa9feab00u, 0xffffff00u)) &&
         !is_in(dst, v4_prefix(0xa9fea800u, 0xffffff00u)) &&
         !is_in(dst, v4_prefix(0xa9fea400u, 0xfffffc00u));
}

TF_INLINE int v4_protocol_allowed(__u8 protocol) {
  return protocol == NH_ICMP || protocol == NH_TCP || protocol == NH_UDP || protocol == NH_ESP ||
         protocol == NH_AH || protocol == NH_SCTP;
}

TF_INLINE int v6_next_header_allowed(__u8 next_header) {
  return next_header == NH_TCP || next_header == NH_UDP || next_header == NH_ICMPV6 || next_header == NH_ESP ||
         next_header == NH_AH || next_header == NH_SCTP;
}

TF_INLINE int v6_link_local(u128 addr) { return is_in6(addr, v6_prefix(TF_V6(0xfe80ull << 48, 0), TF_V6(0xffc0ull << 48, 0))); }

/* Rules 4 to 6 of the IPv6 classifier: loopback, the services' prefix but
 * for the DNS resolver, link-local, IPv4-mapped and NAT64 destinations. */
TF_INLINE int v6_destination_blocked(u128 dst) {
  if (dst == 1) return 1;
  if (is_in6(dst, v6_prefix(SERVICE_PREFIX_V6_ADDR, SERVICE_PREFIX_V6_MASK)) && dst != DNS_RESOLVER_V6) return 1;
  return v6_link_local(dst) ||
         is_in6(dst, v6_prefix(TF_V6(0, 0xffff00000000ull), TF_V6(~0ull, 0xffffffff00000000ull))) ||
         is_in6(dst, v6_prefix(TF_V6(0x0064ff9b00000000ull, 0), TF_V6(~0ull, 0xffffffff00000000ull)));
}

TF_INLINE int v6_link_local_multicast(u128 dst) {
  return is_in6(dst, v6_prefix(TF_V6(0xff02ull << 48, 0), TF_V6(0xffffull << 48, 0)));
}

/* The verdict for a TCP or UDP destination port as read from the packet. */
TF_INLINE __u32 port_verdict(__u16 dport_be) { return dport_be == TF_BE16(DNS_PORT) ? ADMIT_DNS : ADMIT; }

#endif
