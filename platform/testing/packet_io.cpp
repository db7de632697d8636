/*
 * Puts raw Ethernet frames into links and TAP devices and counts the ones that come out. Tests tag
 * their frames with a marker string; count_marked polls a descriptor until enough tagged frames
 * have come or the time is up, and receives_marker is the same wait for a single frame. Both kinds
 * of descriptor go through one receive loop, which tells them apart by how recvfrom behaves.
 */
#include "platform/testing/packet_io.hpp"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <net/if.h>

namespace kelvo::platform::testing {

platform::fs::UniqueFd packet_socket(const std::string& name) {
  platform::fs::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  // if_nametoindex gives 0 for an unknown name. That has to be refused below, since binding to
  // index 0 would listen on all links.
  address.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  // Room for a benchmark's whole batch: a full buffer would drop frames and count as a slow path.
  const int buffer_bytes = 8 << 20;
  if (!fd || address.sll_ifindex == 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("packet socket on " + name);
  }
  return fd;
}

bool send_frame(int packet_socket, std::span<const std::uint8_t> frame) {
  for (;;) {
    const auto sent = ::send(packet_socket, frame.data(), frame.size(), 0);
    if (sent >= 0) return sent == static_cast<ssize_t>(frame.size());
    // A full queue is no refusal: the loop waits up to 100 ms for room and sends again, whatever
    // poll returned.
    if (errno != EAGAIN && errno != ENOBUFS) return false;
    pollfd writable{packet_socket, POLLOUT, 0};
    ::poll(&writable, 1, 100);
  }
}

bool write_to_tap(int tap, std::span<const std::uint8_t> frame) {
  std::array<std::uint8_t, kVirtioNetHeaderBytes> header{};
  // A TAP device takes one write as one packet, so header and frame go out in a single writev: a
  // 60-byte frame makes a write of 70 bytes. The const_cast is needed because iovec has no const
  // form; writev just reads.
  std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                             iovec{const_cast<std::uint8_t*>(frame.data()), frame.size()}};
  return ::writev(tap, parts.data(), parts.size()) == static_cast<ssize_t>(header.size() + frame.size());
}

std::size_t count_marked(int fd, std::string_view marker, std::size_t wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 65536> buffer;
  std::size_t seen = 0;
  while (seen < wanted) {
    // The cast rounds down, so less than a millisecond left counts as none and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    sockaddr_ll from{};
    socklen_t from_length = sizeof(from);
    auto got = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // recvfrom fails with ENOTSOCK on a TAP descriptor, whose frames come through read instead.
    if (got < 0 && errno == ENOTSOCK) got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) continue;
    // A TAP descriptor leaves `from` untouched; a packet socket marks what its link sent.
    if (from_length == sizeof(from) && from.sll_family == AF_PACKET && from.sll_pkttype == PACKET_OUTGOING) continue;
    const std::string_view frame(buffer.data(), static_cast<std::size_t>(got));
    // A frame counts once, however often the marker occurs in it.
    if (frame.find(marker) != std::string_view::npos) ++seen;
  }
  return seen;
}

bool receives_marker(int fd, std::string_view marker, std::chrono::milliseconds limit) {
  return count_marked(fd, marker, 1, limit) == 1;
}

}  // namespace kelvo::platform::testing
