/*
 * Passes the clean-up interface's two calls on to the free functions of the same names and returns
 * their results unchanged.
 */
#include "shim/network/host_network_cleanup.hpp"

#include "shim/network/conntrack_limit.hpp"
#include "shim/network/cleanup_network.hpp"

namespace kelvo::shim::network {

platform::Awaitable<platform::Result<void>> HostNetworkCleanup::cleanup_network(std::string tap_name,
                                                                                std::string netns_path,
                                                                                PodInterface pod_interface) {
  // The network:: qualifier picks the free function; the bare name would find this member and
  // recurse. The same goes for remove_rules below.
  co_return co_await network::cleanup_network(std::move(tap_name), std::move(netns_path), pod_interface);
}

platform::Awaitable<RemovalCounts> HostNetworkCleanup::remove_rules(std::string host_veth, std::string owner_tag,
                                                                   bool reclaim_untagged) {
  co_return co_await network::remove_rules(std::move(host_veth), std::move(owner_tag), reclaim_untagged);
}

}  // namespace kelvo::shim::network
