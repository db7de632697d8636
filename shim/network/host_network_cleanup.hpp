#pragma once

#include "shim/network/network_cleanup.hpp"

namespace kelvo::shim::network {

// The host networking clean-up of `delete` and of the sandbox teardown: the
// links in the pod's namespace and the connection-limit rules in this process's own
// namespace, which is the host's.
class HostNetworkCleanup final : public NetworkCleanup {
 public:
  platform::Awaitable<platform::Result<void>> cleanup_network(std::string tap_name, std::string netns_path,
                                                              PodInterface pod_interface) override;
  platform::Awaitable<RemovalCounts> remove_rules(std::string host_veth, std::string owner_tag,
                                                  bool reclaim_untagged) override;
};

}  // namespace kelvo::shim::network
