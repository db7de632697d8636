#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"

// The NAT rule in a pod's namespace that sends every TCP connection to the
// loopback address, whatever its port, to a port-forward listener.
namespace kelvo::shim::portforward {

inline constexpr std::string_view kProtocol = "tcp";

// 127.0.0.1 or ::1.
std::string_view loopback_destination(bool ipv6);

// Appends the rule for `port` in the calling thread's namespace. A bad exit
// is the error "<program> tcp REDIRECT to port <port> failed".
platform::Awaitable<platform::Result<void>> install_redirect(bool ipv6, std::uint16_t port);

// An installed rule, removed by `release`. Move-only.
class IptablesRedirect {
 public:
  IptablesRedirect(std::string netns_path, std::uint16_t port, bool ipv6)
      : netns_path_(std::move(netns_path)), port_(port), ipv6_(ipv6) {}
  IptablesRedirect(IptablesRedirect&& other) noexcept
      : netns_path_(std::exchange(other.netns_path_, std::nullopt)), port_(other.port_), ipv6_(other.ipv6_) {}
  // Drops the rule this value held (see the destructor), then takes over `other`'s.
  IptablesRedirect& operator=(IptablesRedirect&& other) noexcept {
    IptablesRedirect dropped(std::move(*this));
    netns_path_ = std::exchange(other.netns_path_, std::nullopt);
    port_ = other.port_;
    ipv6_ = other.ipv6_;
    return *this;
  }
  // A rule dropped unreleased only logs an error: it stays until the pod's namespace goes.
  ~IptablesRedirect();

  std::uint16_t port() const { return port_; }
  bool ipv6() const { return ipv6_; }

  // Deletes the rule inside the pod's namespace on a namespace runner
  // thread, so no thread of the caller's changes namespace. Problems are
  // logged, never raised.
  platform::Awaitable<void> release() &&;

 private:
  std::optional<std::string> netns_path_;  // none once moved from or released
  std::uint16_t port_;
  bool ipv6_;
};

}  // namespace kelvo::shim::portforward
