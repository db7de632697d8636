#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/error/error.hpp"
#include "platform/rtnetlink/connection.hpp"
#include "shared-types/host_paths.hpp"

// The sandbox's TAP device: created persistent, with virtio-net headers and
// owned by the VM monitor's user, then addressed, brought up and sized.
namespace kelvo::shim::network {

using MacAddress = std::array<std::uint8_t, 6>;

// Creates the persistent TAP device `name` (at most 15 bytes) in the calling
// thread's network namespace, owned by `owner` and `group`, left down.
platform::Result<void> create_tap(const shared_types::HostPaths& paths, std::string_view name, uid_t owner,
                                  gid_t group);

// Looks the device up, gives it `mac`, brings it up and sets `mtu`; returns
// its interface index.
platform::Awaitable<platform::Result<int>> configure_tap(platform::rtnetlink::Connection& rtnetlink,
                                                         std::string_view name, MacAddress mac, std::uint32_t mtu);

}  // namespace kelvo::shim::network
