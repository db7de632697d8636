/* The configuration globals every test object carries, like the filter's. */
#include <linux/bpf.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_helpers.h>

#include "tap_egress_types.h"

const volatile __u8 tf_has_v4 = 0;
const volatile __u32 tf_pod_v4 = 0;
const volatile __u8 tf_has_v6 = 0;
const volatile u128 tf_pod_v6 = 0;
const volatile __u8 tf_has_gw6 = 0;
const volatile u128 tf_gw_v6 = 0;
const volatile __u64 tf_dns_interval_ns = 0;
#ifndef WITHOUT_DNS_BURST
const volatile __u64 tf_dns_burst_ns = 0;
#endif

char LICENSE[] SEC("license") = "Proprietary";
