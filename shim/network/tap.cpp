/*
 * Makes a TAP device and readies it in two stages. create_tap works through ioctls on /dev/net/tun
 * and leaves a persistent device behind; configure_tap then finds it over rtnetlink and sets its
 * MAC, up state and MTU. Only the name links the two, so they must run in this order and in the
 * same network namespace.
 */
#include "shim/network/tap.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "platform/error/os_error.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/log/logger.hpp"
#include "shim/network/log_target.hpp"

namespace kelvo::shim::network {

namespace rtnetlink = platform::rtnetlink;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kFailed = "failed to create TAP device";

// For requests whose argument is the value itself; TUNSETIFF takes a pointer and is called
// directly.
Result<void> tap_ioctl(int fd, unsigned long request, unsigned long argument) {
  if (::ioctl(fd, request, argument) < 0) {
    return std::unexpected(Error(fmt::format("{}: ioctl {:#x}", kFailed, request), Error::os(errno)));
  }
  return {};
}

// ifi_change masks the flags to alter. With `up` at 0 no flag changes, so the MTU step leaves the
// link up; with IFF_UP just that bit is touched.
rtnetlink::MessageBuilder set_link(int index, unsigned up = 0) {
  rtnetlink::MessageBuilder request(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
  auto& link = request.put_header<ifinfomsg>();
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = index;
  link.ifi_flags = up;
  link.ifi_change = up;
  return request;
}

}  // namespace

Result<void> create_tap(const shared_types::HostPaths& paths, std::string_view name, uid_t owner, gid_t group) {
  // Close-on-exec: the device has one queue, and a child holding a copy
  // would keep the VM monitor from attaching.
  platform::fs::UniqueFd tun(::open(paths("/dev/net/tun").c_str(), O_RDWR | O_CLOEXEC));
  if (!tun) {
    // Saved before logging, which may change errno.
    const int err = errno;
    platform::log::error(kNetworkLogTarget, "create_tap: failed to open /dev/net/tun: {}",
                         platform::os_error_text(err));
    return std::unexpected(Error(fmt::format("{}: open /dev/net/tun", kFailed), Error::os(err)));
  }
  // IFNAMSIZ is 16 including the closing NUL, so 15 bytes fit. The zeroed ifreq supplies the NUL
  // that memcpy leaves out.
  if (name.size() >= IFNAMSIZ) {
    return std::unexpected(
        Error(fmt::format("{}: name too long ({} bytes, max {}): {}", kFailed, name.size(), IFNAMSIZ - 1, name)));
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) {
    return std::unexpected(Error(fmt::format("{}: TUNSETIFF", kFailed), Error::os(errno)));
  }
  if (auto done = tap_ioctl(tun.get(), TUNSETOWNER, owner); !done) return done;
  if (auto done = tap_ioctl(tun.get(), TUNSETGROUP, group); !done) return done;
  // Must come last: until it succeeds, a newly made device vanishes when `tun` closes, so an
  // earlier failure leaves none behind.
  return tap_ioctl(tun.get(), TUNSETPERSIST, 1);
}

platform::Awaitable<Result<int>> configure_tap(rtnetlink::Connection& connection, std::string_view name, MacAddress mac,
                                               std::uint32_t mtu) {
  rtnetlink::MessageBuilder lookup(RTM_GETLINK, NLM_F_REQUEST);
  lookup.put_header<ifinfomsg>();
  lookup.put_str(IFLA_IFNAME, name);
  auto found = co_await connection.request(std::move(lookup));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto link = found->empty() ? std::nullopt : found->front().family_header<ifinfomsg>();
  if (!link) co_return std::unexpected(Error(fmt::format("interface not found: {}", name)));
  const int index = link->ifi_index;

  // Sent in this order, stopping at the first failure. The MAC goes in before the link comes up,
  // so a new TAP is not up with another address first.
  std::array steps{set_link(index), set_link(index, IFF_UP), set_link(index)};
  steps[0].put(IFLA_ADDRESS, std::as_bytes(std::span(mac)));
  steps[2].put_u32(IFLA_MTU, mtu);
  for (auto& step : steps) {
    auto done = co_await connection.execute(std::move(step));
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return index;
}

}  // namespace kelvo::shim::network
