#include "platform/testing/netns_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/testing/netns.hpp"

namespace kelvo::platform::testing {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Copies `from` to `to` until either side ends, then ends both directions.
void pump(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof(buffer));
    if (got <= 0) break;
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t wrote = ::write(to, buffer + sent, static_cast<std::size_t>(got - sent));
      if (wrote <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      sent += wrote;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

NamespaceRelay::NamespaceRelay(const std::string& netns_path, std::uint16_t target_port, std::uint16_t listen_port)
    : target_port_(target_port) {
  listener_ = socket_in_netns(netns_path, AF_INET, SOCK_STREAM, true);
  sockaddr_in address = loopback_address(listen_port);
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int err = errno;
    ::close(listener_);
    throw std::runtime_error(fmt::format("relay listener in {}: errno {}", netns_path, err));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

NamespaceRelay::~NamespaceRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocked accept.
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
  for (const int fd : open_) ::close(fd);
}

void NamespaceRelay::accept_loop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    relay(client);
  }
}

void NamespaceRelay::relay(int client) {
  // Made on this thread, which stayed in the test's namespace.
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = loopback_address(target_port_);
  std::lock_guard lock(mutex_);
  open_.push_back(client);
  if (upstream < 0) return void(::shutdown(client, SHUT_RDWR));
  open_.push_back(upstream);
  if (stopping_ || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  threads_.emplace_back([client, upstream] { pump(client, upstream); });
  threads_.emplace_back([client, upstream] { pump(upstream, client); });
}

}  // namespace kelvo::platform::testing
