#pragma once

#include <cstdint>
#include <expected>

#include "platform/async/asio.hpp"
#include "platform/rtnetlink/connection.hpp"
#include "tap-filter/loader.hpp"
#include "tap-filter/tap_egress_error.hpp"

namespace kelvo::tap_filter {

// An exclusive RTM_NEWTFILTER of `kind` at `priority` for `protocol` on the
// ingress qdisc (ffff:) of interface `index`; the kernel picks the handle.
// The caller adds TCA_OPTIONS.
platform::rtnetlink::MessageBuilder ingress_filter_request(int index, std::uint16_t priority, std::uint16_t protocol,
                                                           const char* kind);

// Attaches `filter` as the direct-action "bpf" classifier at `priority` on
// the ingress queueing discipline (ffff:) of interface `index`, which must
// already have one. Consumes the filter: the kernel keeps the program and
// its maps while the classifier exists.
platform::Awaitable<std::expected<void, TapEgressError>> attach(platform::rtnetlink::Connection& rtnetlink,
                                                                LoadedFilter filter, int index, std::uint16_t priority);

}  // namespace kelvo::tap_filter
