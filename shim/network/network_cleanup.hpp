#pragma once

#include <cstdint>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "shim/network/cleanup_network.hpp"

namespace kelvo::shim::network {

// What one connection-limit rule removal did on a host veth.
struct RemovalCounts {
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
  std::uint64_t unreadable_families = 0;
  std::uint64_t left_to_other_sandbox = 0;
  std::uint64_t left_untagged = 0;

  friend bool operator==(const RemovalCounts&, const RemovalCounts&) = default;
};

// The host networking clean-up that `delete` runs from the network state record.
class NetworkCleanup {
 public:
  virtual ~NetworkCleanup() = default;

  // Deletes the sandbox's links (the TAP device and the pod interfaces'
  // ingress set-up, eth0 itself unless kept) inside the network namespace at `netns_path`.
  virtual platform::Awaitable<platform::Result<void>> cleanup_network(std::string tap_name, std::string netns_path,
                                                                      PodInterface pod_interface) = 0;

  // Removes the connection-limit rules on `host_veth` whose comment is
  // `owner_tag`, and the untagged ones too when `reclaim_untagged` is set.
  // Never fails as a whole: the counts say what happened.
  virtual platform::Awaitable<RemovalCounts> remove_rules(std::string host_veth, std::string owner_tag,
                                                          bool reclaim_untagged) = 0;
};

}  // namespace kelvo::shim::network
