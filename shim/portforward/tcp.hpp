#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "shim/portforward/iptables_redirect.hpp"

// The loopback TCP listeners of port forwarding and the relays to the pod's address.
namespace kelvo::shim::portforward {

// A listening socket made inside the pod's namespace, not yet registered
// with any runtime, and the rule that sends loopback connections to it.
struct BoundListener {
  BoundListener(platform::fs::UniqueFd socket, IptablesRedirect redirect)
      : socket(std::move(socket)), redirect(std::move(redirect)) {}

  platform::fs::UniqueFd socket;
  IptablesRedirect redirect;
};

// Inside the pod's namespace: a non-blocking listener on 127.0.0.1 or ::1
// on a port the kernel picks, and its redirect rule. On failure neither is left.
platform::Awaitable<platform::Result<BoundListener>> bind_listeners(bool ipv6, std::string netns_path);

// Pause after an accept error that a retry at once would only repeat (out of descriptors or memory).
inline constexpr std::chrono::milliseconds kAcceptErrorPause{100};

struct AcceptLoop {
  AcceptLoop(boost::asio::ip::tcp::acceptor listener, boost::asio::ip::address upstream,
             platform::async::CancellationToken exit_requested, platform::async::Clock& clock)
      : listener(std::move(listener)),
        upstream(std::move(upstream)),
        exit_requested(std::move(exit_requested)),
        clock(&clock) {}

  boost::asio::ip::tcp::acceptor listener;
  boost::asio::ip::address upstream;  // the pod's address; the port is the one the client asked for
  platform::async::CancellationToken exit_requested;
  platform::async::Clock* clock;
};

// The port a redirected connection was aimed at; nothing when the socket
// cannot tell, its own address included, which the accept loop then drops.
std::optional<std::uint16_t> original_port(boost::asio::ip::tcp::socket& socket);

// Accepts until `exit_requested` is set, relaying each connection on a task
// of its own to the port it was originally aimed at on the upstream address.
platform::Awaitable<void> accept_loop(AcceptLoop state);

// Copies both ways through 8 KiB buffers. An end of stream is passed on as
// a shutdown of the other socket's sending side while the other direction
// goes on; an error ends both directions.
platform::Awaitable<void> proxy_connection(boost::asio::ip::tcp::socket client,
                                           boost::asio::ip::tcp::endpoint upstream);

}  // namespace kelvo::shim::portforward
