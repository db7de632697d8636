#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/error/error.hpp"

// The NAT rule in a pod's namespace that sends every TCP connection to the
// loopback address, whatever its port, to a port-forward listener.
namespace kelvo::shim::portforward {

inline constexpr std::string_view kProtocol = "tcp";

// "iptables" and 127.0.0.1, or "ip6tables" and ::1.
std::string_view redirect_program(bool ipv6);
std::string_view loopback_destination(bool ipv6);

// Appends the rule for `port` in the calling thread's namespace. A bad exit
// is the error "<program> tcp REDIRECT to port <port> failed".
platform::Awaitable<platform::Result<void>> install_redirect(bool ipv6, std::uint16_t port);

// Deletes the rule from the namespace at `netns_path` on the calling thread,
// which it enters and leaves again; blocks. A failing deletion or return is
// only logged: the errors are those of opening and entering the namespace.
platform::Result<void> remove_in_netns(const std::string& netns_path, std::string_view program,
                                       std::string_view protocol, std::string_view destination, std::uint16_t port);

// An installed rule; dropping it removes the rule on a joined thread of its
// own, so the dropping thread never changes namespace. Move-only.
class IptablesRedirect {
 public:
  IptablesRedirect(std::string netns_path, std::uint16_t port, bool ipv6)
      : netns_path_(std::move(netns_path)), port_(port), ipv6_(ipv6) {}
  IptablesRedirect(IptablesRedirect&& other) noexcept
      : netns_path_(std::exchange(other.netns_path_, std::nullopt)), port_(other.port_), ipv6_(other.ipv6_) {}
  // Removes the rule this value held, then takes over `other`'s.
  IptablesRedirect& operator=(IptablesRedirect&& other) noexcept {
    IptablesRedirect dropped(std::move(*this));
    netns_path_ = std::exchange(other.netns_path_, std::nullopt);
    port_ = other.port_;
    ipv6_ = other.ipv6_;
    return *this;
  }
  ~IptablesRedirect();

  std::uint16_t port() const { return port_; }
  bool ipv6() const { return ipv6_; }

  // The drop's removal run on `pool`, for a caller that must not block its thread.
  platform::Awaitable<void> release(platform::async::BlockingPool& pool) &&;

 private:
  std::optional<std::string> netns_path_;  // none once moved from
  std::uint16_t port_;
  bool ipv6_;
};

}  // namespace kelvo::shim::portforward
