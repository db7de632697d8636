#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/error/error.hpp"
#include "shared-types/sandbox_id.hpp"
#include "shim/network/cleanup_network.hpp"
#include "shim/network/sandbox_network.hpp"
#include "shim/network/setup.hpp"
#include "shim/portforward/port_forward.hpp"

// The host networking a sandbox start and its teardown drive: the set-up in
// the pod's namespace, the host veths' connection limits and the clean-up.
namespace kelvo::shim::sandbox {

// Holds one host veth's connection-limit rules in place.
class ConnectionLimitGuard {
 public:
  virtual ~ConnectionLimitGuard() = default;
  // Removes the rules; its commands run on the blocking pool.
  virtual platform::Awaitable<void> release() = 0;
};

// The pod's host networking while a sandbox holds it.
struct HostNetwork {
  explicit HostNetwork(network::SandboxNetwork record) : network(std::move(record)) {}

  network::SandboxNetwork network;
  std::vector<std::unique_ptr<ConnectionLimitGuard>> guards;  // in install order
};

// Releases the guards in install order and forgets them.
platform::Awaitable<void> release_guards(HostNetwork& host);

class HostNetworking {
 public:
  virtual ~HostNetworking() = default;

  // network::setup_network on a thread inside the pod's namespace.
  virtual platform::Awaitable<platform::Result<network::NetworkSetupResult>> setup(
      network::SetupArguments arguments) = 0;

  // The name of the host's link `index`: "interface not found: ifindex {}"
  // without such a link, "interface not found: name for ifindex {}" without a name.
  virtual platform::Awaitable<platform::Result<std::string>> link_name(std::uint32_t index) = 0;

  // The connection limit on `host_veth`, its rules tagged with the sandbox id;
  // the rule commands run on the blocking pool. On failure none of the
  // veth's rules is left in place.
  virtual platform::Awaitable<platform::Result<std::unique_ptr<ConnectionLimitGuard>>> install_connection_limit(
      std::string host_veth, std::uint32_t limit, shared_types::SandboxId sandbox_id) = 0;

  // Removes the TAP device and the ingress set-up from the pod's namespace,
  // and the pod interface unless kept.
  virtual platform::Awaitable<platform::Result<void>> cleanup(std::string tap_name, std::string netns_path,
                                                              network::PodInterface pod_interface) = 0;

  // portforward::start_for: the pod's loopback connections forwarded to its
  // own address until `exit_requested` or the handle's drop.
  virtual platform::Awaitable<platform::Result<portforward::PortForward>> start_port_forward(
      const network::SandboxNetwork& network, platform::async::CancellationToken exit_requested) = 0;
};

}  // namespace kelvo::shim::sandbox
