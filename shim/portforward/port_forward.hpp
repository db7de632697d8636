#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/error/error.hpp"
#include "shim/network/sandbox_network.hpp"
#include "shim/portforward/iptables_redirect.hpp"

// TCP connections that a pod's processes open to its loopback address,
// forwarded on any port to the same port of the pod's own address, which
// the host routes into the guest.
namespace kelvo::shim::portforward {

// The running forwarders: an accept loop and a redirect rule per family
// (IPv4 first), until released; relays already running go on. Dropping it
// unreleased stops the loops and leaves the rules (logged). Move-only.
class PortForward {
 public:
  struct Listener {
    platform::async::CancellationToken abort;
    platform::async::TaskHandle loop;
    std::optional<IptablesRedirect> redirect;
  };

  explicit PortForward(std::vector<Listener> listeners) : listeners_(std::move(listeners)) {}
  PortForward(PortForward&& other) noexcept : listeners_(std::exchange(other.listeners_, {})) {}
  PortForward& operator=(PortForward&&) = delete;
  ~PortForward();

  // Stops the accept loops, then removes the rules one after the other in
  // family order, each on a namespace runner thread.
  platform::Awaitable<void> release() &&;

 private:
  void stop_loops();

  std::vector<Listener> listeners_;
};

// Binds the listeners in the pod's namespace at `netns_path` and accepts on
// the caller's executor. IPv4 connections go to `ipv4`, or to `ipv6` when
// the pod has no IPv4 address of eth0; IPv6 ones to `ipv6`, when there is
// one (its failure only loses IPv6 forwarding). `exit_requested` stops the
// accept loops.
platform::Awaitable<platform::Result<PortForward>> start(
    std::string netns_path, std::optional<boost::asio::ip::address_v4> ipv4,
    std::optional<boost::asio::ip::address_v6> ipv6, platform::async::CancellationToken exit_requested,
    platform::async::Clock& clock = platform::async::real_clock());

// start with the network record's namespace and addresses; an IPv4 address
// that the pod has only on v4if0 counts as none.
platform::Awaitable<platform::Result<PortForward>> start_for(const network::SandboxNetwork& network,
                                                             platform::async::CancellationToken exit_requested);

}  // namespace kelvo::shim::portforward
