#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A port on 127.0.0.1 inside another network namespace (containerd's under
// `unshare --net`) that carries every connection to a port on the test's own
// loopback, so that a peer there reaches a server the test runs here.
namespace kelvo::platform::testing {

class NamespaceRelay {
 public:
  // Listens on 127.0.0.1:`listen_port` (0: a port the kernel picks) inside
  // the namespace at `netns_path`, with `lo` up there, and relays to
  // 127.0.0.1:`target_port` here. With `listen_port` equal to `target_port`,
  // one address names the server on both sides. Throws when the listening
  // socket cannot be made.
  NamespaceRelay(const std::string& netns_path, std::uint16_t target_port, std::uint16_t listen_port = 0);
  NamespaceRelay(const NamespaceRelay&) = delete;
  NamespaceRelay& operator=(const NamespaceRelay&) = delete;
  // Stops listening and cuts every relayed connection.
  ~NamespaceRelay();

  // The port inside the namespace.
  std::uint16_t port() const { return port_; }

 private:
  void accept_loop();
  void relay(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t target_port_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;  // both ends of every relayed connection
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kelvo::platform::testing
