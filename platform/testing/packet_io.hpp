#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/unique_fd.hpp"

// Frames in and out of links for network tests and benchmarks: packet
// sockets on a link, and the VM monitor's side of a TAP device.
namespace kelvo::platform::testing {

// The virtio-net header in front of every frame on a TAP descriptor.
inline constexpr std::size_t kVirtioNetHeaderBytes = 10;

// A non-blocking packet socket for every protocol on link `name` of the calling thread's namespace.
platform::fs::UniqueFd packet_socket(const std::string& name);

// Sends `frame` out of the packet socket's link; false when it was refused.
bool send_frame(int packet_socket, std::span<const std::uint8_t> frame);

// Writes `frame` behind a zero virtio-net header into a TAP descriptor.
bool write_to_tap(int tap, std::span<const std::uint8_t> frame);

// How many frames holding `marker` arrive on `fd` (a packet socket, where
// frames the link sends are passed over, or a TAP descriptor) before
// `wanted` have come or `limit` has passed.
std::size_t count_marked(int fd, std::string_view marker, std::size_t wanted, std::chrono::milliseconds limit);

// Whether a frame holding `marker` arrives on `fd` within `limit`.
bool receives_marker(int fd, std::string_view marker, std::chrono::milliseconds limit);

}  // namespace kelvo::platform::testing
