#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/rtnetlink/connection.hpp"
#include "tap-filter/loader.hpp"

// Layer-2 redirection between the pod's interfaces and the TAP device by
// traffic-control filters: everything arriving on a pod interface goes to
// the guest, what the guest sends passes the egress filter and goes out.
namespace kelvo::shim::network {

inline constexpr std::uint16_t kTapFilterPriority = 1;
inline constexpr std::uint16_t kTapIpv4Priority = 2;
inline constexpr std::uint16_t kTapArpPriority = 3;
inline constexpr std::uint16_t kTapDefaultPriority = 4;
inline constexpr std::uint32_t kPodTxQueueLength = 1000;

// IFLA_TXQLEN of interface `index` set to 1000.
platform::Awaitable<platform::Result<void>> set_txqueuelen(platform::rtnetlink::Connection& rtnetlink, int index);

// An ingress qdisc on `ingress` (its own undo record in `qdisc_added`), then
// a match-all redirect of every protocol to `to`.
platform::Awaitable<platform::Result<void>> redirect_ingress(platform::rtnetlink::Connection& rtnetlink, int from,
                                                             int to, bool* qdisc_added = nullptr);

// A match-all redirect of `protocol` at `priority` on the TAP device's ingress qdisc.
platform::Awaitable<platform::Result<void>> add_tap_redirect(platform::rtnetlink::Connection& rtnetlink, int tap,
                                                             std::uint16_t priority, std::uint16_t protocol,
                                                             int target);

// The TAP side: the egress filter loaded and attached at priority 1, IPv4
// and ARP to v4if0 at 2 and 3 when it is used, everything else to eth0 at 4.
platform::Awaitable<platform::Result<void>> install_tap_filters(platform::rtnetlink::Connection& rtnetlink, int tap,
                                                                tap_filter::TapFilterConfig config,
                                                                std::optional<int> v4if0, int eth0);

}  // namespace kelvo::shim::network
