#pragma once

#include <map>
#include <string>
#include <vector>

#include "shim/network/network_cleanup.hpp"

namespace kelvo::shim::entry {

// Records the clean-up calls and answers with the outcomes a test set.
class RecordingNetworkCleanup final : public network::NetworkCleanup {
 public:
  struct Cleanup {
    std::string tap_name;
    std::string netns_path;
    network::PodInterface pod_interface = network::PodInterface::Delete;
    friend bool operator==(const Cleanup&, const Cleanup&) = default;
  };
  struct Removal {
    std::string host_veth;
    std::string owner_tag;
    bool reclaim_untagged;
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  std::vector<Cleanup> cleanups;
  std::vector<Removal> removals;
  platform::Result<void> cleanup_outcome;       // success unless a test sets an error
  std::map<std::string, network::RemovalCounts> counts;  // by host veth; all zero when absent

  // network::NetworkCleanup
  platform::Awaitable<platform::Result<void>> cleanup_network(std::string tap_name, std::string netns_path,
                                                              network::PodInterface pod_interface) override {
    cleanups.push_back(Cleanup{std::move(tap_name), std::move(netns_path), pod_interface});
    co_return cleanup_outcome;
  }
  platform::Awaitable<network::RemovalCounts> remove_rules(std::string host_veth, std::string owner_tag,
                                                  bool reclaim_untagged) override {
    const auto found = counts.find(host_veth);
    removals.push_back(Removal{std::move(host_veth), std::move(owner_tag), reclaim_untagged});
    co_return found == counts.end() ? network::RemovalCounts{} : found->second;
  }
};

}  // namespace kelvo::shim::entry
