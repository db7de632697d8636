#pragma once

#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/rtnetlink/connection.hpp"

// Removing what the network set-up put into a pod's namespace.
namespace kelvo::shim::network {

// Whether the teardown deletes the pod interface eth0 too. A sandbox that
// ends deletes it; the undo of a failed start keeps it for the retry.
enum class PodInterface { Delete, Keep };

// In the namespace at `netns_path`: the ingress qdiscs of eth0 and v4if0,
// the TAP device `tap_name` (with its qdisc, filters and program), then eth0
// unless kept. Best effort: fails only when the namespace or rtnetlink
// cannot be reached.
platform::Awaitable<platform::Result<void>> cleanup_network(std::string tap_name, std::string netns_path,
                                                            PodInterface pod_interface);

// The ingress qdisc of interface `index` deleted; a refusal is dropped.
platform::Awaitable<void> delete_qdisc(platform::rtnetlink::Connection& rtnetlink, int index);

// The same two deletions with the kernel's answer.
platform::Awaitable<platform::Result<void>> remove_ingress_qdisc(platform::rtnetlink::Connection& rtnetlink,
                                                                 int index);
platform::Awaitable<platform::Result<void>> delete_link(platform::rtnetlink::Connection& rtnetlink, int index);

// The interface index of link `name` from a direct look-up; nullopt on any failure.
platform::Awaitable<std::optional<int>> link_index(platform::rtnetlink::Connection& rtnetlink, std::string_view name);

}  // namespace kelvo::shim::network
