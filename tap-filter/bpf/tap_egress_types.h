/* Types and constants of the TAP egress filter, shared by the eBPF program
 * and the host tests that compile its rules natively. */
#ifndef KELVO_TAP_FILTER_TYPES_H
#define KELVO_TAP_FILTER_TYPES_H

#include <linux/types.h>

__extension__ typedef unsigned __int128 u128;

/* An IPv6 address as a 128-bit number from its high and low halves. */
#define TF_V6(high, low) ((((u128)(high)) << 64) | (u128)(low))

/* A 16-bit number in network byte order, as ports are read from a packet. */
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define TF_BE16(x) ((__u16)__builtin_bswap16(x))
#else
#define TF_BE16(x) ((__u16)(x))
#endif

/* Verdicts. */
#define DROP 0
#define ADMIT 1
#define ADMIT_DNS 2
#define ADMIT_NTP 3
#define ADMIT_POD_IDENTITY 4

#define DNS_PORT 53
#define NTP_PORT 123
#define POD_IDENTITY_PORT 80

#define NH_HOP_BY_HOP 0
#define NH_ICMP 1
#define NH_TCP 6
#define NH_UDP 17
#define NH_ESP 50
#define NH_AH 51
#define NH_ICMPV6 58
#define NH_SCTP 132

/* The IP header follows an untagged Ethernet header. */
#define L3_OFF 14

/* Time, in monotonic nanoseconds, at which each class's bucket is full. */
struct buckets {
  __u64 dns;
  __u64 ntp;
  __u64 pod_identity;
};

/* The address globals, copied once per frame. */
struct config {
  __u8 has_v4;
  __u8 has_v6;
  __u8 has_gw6;
  __u8 pad;
  __u32 pod_v4;
  u128 pod_v6;
  u128 gw_v6;
};

struct v4_net {
  __u32 addr;
  __u32 mask;
};

struct v6_net {
  u128 addr;
  u128 mask;
};

#endif
