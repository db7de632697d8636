#pragma once

#include "shim/delete/network_cleanup.hpp"

namespace kelvo::shim {

// Stands in until this build can undo host networking: every step fails, so
// that delete keeps the state a later run needs to finish the job.
class UnavailableNetworkCleanup final : public NetworkCleanup {
 public:
  platform::Awaitable<platform::Result<void>> cleanup_network(std::string tap_name, std::string netns_path) override;
  platform::Awaitable<RemovalCounts> remove_rules(std::string host_veth, std::string owner_tag,
                                                  bool reclaim_untagged) override;
};

}  // namespace kelvo::shim
