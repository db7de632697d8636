/*
 * Undoes a pod's network set-up over rtnetlink from inside the pod's namespace. cleanup_network
 * enters the namespace and runs cleanup_here, which finds links by name and passes their indexes
 * to the delete helpers. Each step is independent: a missing link or a refused deletion does not
 * stop the ones after it. Only a failure to enter the namespace or to open rtnetlink reaches the
 * caller.
 */
#include "shim/network/cleanup_network.hpp"

#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

#include <optional>

#include "shim/network/netns.hpp"
#include "shim/network/sandbox_network.hpp"
#include "shim/network/setup.hpp"

namespace kelvo::shim::network {

namespace rtnetlink = platform::rtnetlink;
using platform::Awaitable;
using platform::Result;

namespace {

Awaitable<Result<void>> cleanup_here(std::string tap_name, PodInterface pod_interface) {
  auto opened = open_rtnetlink(co_await boost::asio::this_coro::executor);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto& connection = *opened;

  // Looked up once and used twice; if eth0 is missing, both its qdisc and its link deletion are
  // skipped.
  const auto eth0 = co_await link_index(connection, kPodInterface);
  if (eth0) co_await delete_qdisc(connection, *eth0);
  auto v4if0 = co_await get_link_by_name(connection, kIpv4EgressInterface);
  if (v4if0 && *v4if0) {
    if (const auto link = (*v4if0)->family_header<ifinfomsg>()) co_await delete_qdisc(connection, link->ifi_index);
  }
  if (const auto tap = co_await link_index(connection, tap_name)) co_await delete_link(connection, *tap);
  if (eth0 && pod_interface == PodInterface::Delete) co_await delete_link(connection, *eth0);
  co_return Result<void>{};
}

}  // namespace

Awaitable<Result<void>> cleanup_network(std::string tap_name, std::string netns_path, PodInterface pod_interface) {
  // The name is passed by value, so the coroutine's own frame holds it and does not depend on the
  // lambda staying alive.
  auto operation = [tap_name = std::move(tap_name), pod_interface] { return cleanup_here(tap_name, pod_interface); };
  co_return co_await network::run_in_netns(std::move(netns_path), std::move(operation));
}

Awaitable<Result<void>> remove_ingress_qdisc(rtnetlink::Connection& connection, int index) {
  rtnetlink::MessageBuilder request(RTM_DELQDISC, NLM_F_REQUEST | NLM_F_ACK);
  auto& header = request.put_header<tcmsg>();
  header.tcm_family = AF_UNSPEC;
  header.tcm_ifindex = index;
  // No particular handle is asked for; the ingress parent alone selects the qdisc to delete.
  header.tcm_handle = 0;
  header.tcm_parent = TC_H_INGRESS;
  co_return co_await connection.execute(std::move(request));
}

Awaitable<void> delete_qdisc(rtnetlink::Connection& connection, int index) {
  co_await remove_ingress_qdisc(connection, index);
}

Awaitable<Result<void>> delete_link(rtnetlink::Connection& connection, int index) {
  rtnetlink::MessageBuilder request(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto& link = request.put_header<ifinfomsg>();
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  co_return co_await connection.execute(std::move(request));
}

Awaitable<std::optional<int>> link_index(rtnetlink::Connection& connection, std::string_view name) {
  rtnetlink::MessageBuilder lookup(RTM_GETLINK, NLM_F_REQUEST);
  lookup.put_header<ifinfomsg>();
  lookup.put_str(IFLA_IFNAME, name);
  auto replies = co_await connection.request(std::move(lookup));
  // A failed request and an empty answer look the same to the caller, which only learns that there
  // is no index to act on.
  if (!replies || replies->empty()) co_return std::nullopt;
  const auto link = replies->front().family_header<ifinfomsg>();
  if (!link) co_return std::nullopt;
  co_return link->ifi_index;
}

}  // namespace kelvo::shim::network
