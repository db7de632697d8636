/*
 * Builds and sends the traffic-control requests that steer frames between interfaces. Filters hang
 * on an ingress qdisc, so redirect_ingress and install_tap_filters create it before adding any,
 * while add_tap_redirect expects it to exist. Steps are awaited one by one and the first error
 * ends the sequence; the steps already done stay in place.
 */
#include "shim/network/redirect.hpp"

#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>

#include <array>
#include <cstring>
#include <span>

#include "tap-filter/attach.hpp"

namespace kelvo::shim::network {

namespace rtnetlink = platform::rtnetlink;
using platform::Awaitable;
using platform::Result;

namespace {

// NLM_F_EXCL makes creation fail when the object already exists, so a successful qdisc request
// means that this call made it. NLM_F_ACK asks the kernel to answer on success as well.
constexpr std::uint16_t kCreateFlags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;

rtnetlink::MessageBuilder ingress_qdisc(int index) {
  rtnetlink::MessageBuilder request(RTM_NEWQDISC, kCreateFlags);
  auto& header = request.put_header<tcmsg>();
  header.tcm_family = AF_UNSPEC;
  header.tcm_ifindex = index;
  // TC_H_MAKE keeps only the upper 16 bits of TC_H_INGRESS, giving handle ffff:0, while the parent
  // below is the full ffff:fff1.
  header.tcm_handle = TC_H_MAKE(TC_H_INGRESS, 0);
  header.tcm_parent = TC_H_INGRESS;
  request.put_str(TCA_KIND, "ingress");
  return request;
}

// u32 with one terminal selector whose single all-zero key matches every
// frame, and one mirred action: redirect to `target`'s egress, stolen.
rtnetlink::MessageBuilder match_all_redirect(int index, std::uint16_t priority, std::uint16_t protocol, int target) {
  auto request = tap_filter::ingress_filter_request(index, priority, protocol, "u32");
  const auto options = request.begin_nest(TCA_OPTIONS);

  tc_u32_sel selector{};
  selector.flags = TC_U32_TERMINAL;
  selector.nkeys = 1;
  // The key has to follow the selector directly within one attribute, and nkeys above must agree
  // with the number of keys appended.
  std::array<std::byte, sizeof(tc_u32_sel) + sizeof(tc_u32_key)> selector_with_key{};
  std::memcpy(selector_with_key.data(), &selector, sizeof(selector));
  request.put(TCA_U32_SEL, selector_with_key);

  const auto actions = request.begin_nest(TCA_U32_ACT);
  // The attribute type here is the action's position in the list, counted from 1, not a kind of
  // action.
  const auto first = request.begin_nest(1);
  request.put_str(TCA_ACT_KIND, "mirred");
  const auto action_options = request.begin_nest(TCA_ACT_OPTIONS);
  tc_mirred mirred{};
  // Stolen ends the frame's path here: neither later filters nor the receiving interface's own
  // stack see it.
  mirred.action = TC_ACT_STOLEN;
  mirred.eaction = TCA_EGRESS_REDIR;
  mirred.ifindex = static_cast<__u32>(target);
  request.put(TCA_MIRRED_PARMS, std::as_bytes(std::span(&mirred, 1)));
  // Nests close from the inside out, as the length of each must cover everything within it.
  request.end_nest(action_options);
  request.end_nest(first);
  request.end_nest(actions);

  request.end_nest(options);
  return request;
}

}  // namespace

Awaitable<Result<void>> set_txqueuelen(rtnetlink::Connection& connection, int index) {
  rtnetlink::MessageBuilder request(RTM_SETLINK, kCreateFlags);
  auto& link = request.put_header<ifinfomsg>();
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  request.put_u32(IFLA_TXQLEN, kPodTxQueueLength);
  co_return co_await connection.execute(std::move(request));
}

Awaitable<Result<void>> redirect_ingress(rtnetlink::Connection& connection, int from, int to, bool* qdisc_added) {
  auto qdisc = co_await connection.execute(ingress_qdisc(from));
  if (!qdisc) co_return qdisc;
  // Set before the filter is sent, so that a caller still learns of the qdisc when the filter then
  // fails.
  if (qdisc_added) *qdisc_added = true;
  co_return co_await connection.execute(match_all_redirect(from, 0, ETH_P_ALL, to));
}

Awaitable<Result<void>> add_tap_redirect(rtnetlink::Connection& connection, int tap, std::uint16_t priority,
                                         std::uint16_t protocol, int target) {
  co_return co_await connection.execute(match_all_redirect(tap, priority, protocol, target));
}

Awaitable<Result<void>> install_tap_filters(rtnetlink::Connection& connection, int tap,
                                            tap_filter::TapFilterConfig config, std::optional<int> v4if0, int eth0) {
  // Loading comes before the first request, so a filter that fails to load leaves the TAP device
  // unchanged.
  auto filter = tap_filter::load(config);
  if (!filter) co_return std::unexpected(filter.error().error());
  if (auto qdisc = co_await connection.execute(ingress_qdisc(tap)); !qdisc) co_return qdisc;
  auto attached = co_await tap_filter::attach(connection, std::move(*filter), tap, kTapFilterPriority);
  if (!attached) co_return std::unexpected(attached.error().error());
  // Without v4if0 neither filter is added, and IPv4 and ARP reach the catch-all below, which sends
  // them to eth0.
  if (v4if0) {
    if (auto ipv4 = co_await add_tap_redirect(connection, tap, kTapIpv4Priority, ETH_P_IP, *v4if0); !ipv4) {
      co_return ipv4;
    }
    if (auto arp = co_await add_tap_redirect(connection, tap, kTapArpPriority, ETH_P_ARP, *v4if0); !arp) {
      co_return arp;
    }
  }
  // Lower priority numbers are tried first, so this must keep the highest. With v4if0 in use, an
  // ARP frame misses 2 and is taken at 3, while an IPv6 frame misses both and leaves by eth0 at 4.
  co_return co_await add_tap_redirect(connection, tap, kTapDefaultPriority, ETH_P_ALL, eth0);
}

}  // namespace kelvo::shim::network
