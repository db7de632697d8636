/* The cloud's service addresses that the TAP egress filter lets the guest
 * reach, fixed when the object is built. The two IPv4 addresses are
 * link-local but outside the exempt ranges 169.254.171.0/24,
 * 169.254.168.0/24 and 169.254.164.0/22, so they pass only through their own
 * rules; the IPv6 ones lie in the services' unique-local /32. */
#ifndef KELVO_TAP_FILTER_SERVICE_ADDRESSES_H
#define KELVO_TAP_FILTER_SERVICE_ADDRESSES_H

#include "tap_egress_types.h"

/* 169.254.169.123 */
#define TIME_SYNC_V4 0xa9fea97bu
/* 169.254.170.23 */
#define POD_IDENTITY_V4 0xa9feaa17u

/* fd00:ec2::/32 */
#define SERVICE_PREFIX_V6_ADDR TF_V6(0xfd000ec200000000ull, 0)
#define SERVICE_PREFIX_V6_MASK TF_V6(0xffffffff00000000ull, 0)
/* fd00:ec2::123 */
#define TIME_SYNC_V6 TF_V6(0xfd000ec200000000ull, 0x123)
/* fd00:ec2::23 */
#define POD_IDENTITY_V6 TF_V6(0xfd000ec200000000ull, 0x23)
/* fd00:ec2::253 */
#define DNS_RESOLVER_V6 TF_V6(0xfd000ec200000000ull, 0x253)

#endif
