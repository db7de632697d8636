#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/async/clock.hpp"
#include "platform/error/error.hpp"
#include "platform/ttrpc/frame.hpp"
#include "protocol/agent_ttrpc.hpp"

// The proxy's connection to a sandbox's shim: an address from the sandbox map
// becomes a connected client of the shim's extension service.
namespace kelvo::cri_proxy {

// The socket address a shim address names.
struct ShimSocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "unix://PATH", "unix://@NAME" (abstract), "tcp://HOST:PORT" (numeric, IPv6
// in brackets) or "vsock://CID:PORT" (a cid of "-1" is any). Nothing is
// resolved or opened. On failure, the reason an address cannot be used.
platform::Result<ShimSocketAddress> parse_shim_address(std::string_view address);

// Opens a stream socket for an address and connects it.
class SocketConnector {
 public:
  virtual ~SocketConnector() = default;

  // The connected socket, or the operating system's reason.
  virtual platform::Awaitable<platform::Result<platform::ttrpc::Socket>> connect(const ShimSocketAddress& address) = 0;
};

// Non-blocking connects on the caller's executor.
SocketConnector& system_connector();

// How long a connection may take.
inline constexpr platform::async::Duration kShimConnectTimeout = std::chrono::seconds(2);

// A client of the shim at `address`, or an error whose text names the
// address: "ttrpc connect ADDRESS: timed out" when the connection is not up
// within kShimConnectTimeout, "ttrpc connect ADDRESS: ttrpc err:
// Socket::connect error REASON" otherwise. A socket is never left open on failure.
platform::Awaitable<platform::Result<protocol::ShimProxyClient>> connect_shim(
    std::string address, platform::async::Clock& clock = platform::async::real_clock(),
    SocketConnector& connector = system_connector());

}  // namespace kelvo::cri_proxy
