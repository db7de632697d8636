#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace kelvo::platform::http {

// What is known of a connection: whether it goes through a proxy, and its
// socket addresses when the transport has them.
struct ConnectionInfo {
  bool proxied = false;
  std::optional<boost::asio::ip::tcp::endpoint> remote;
  std::optional<boost::asio::ip::tcp::endpoint> local;
  // The protocol the TLS layer agreed on (ALPN), if any.
  std::optional<std::string> alpn;
};

// The connection that carries one request, as its capture hook sees it.
class CapturedConnection {
 public:
  CapturedConnection(ConnectionInfo info, const std::shared_ptr<std::atomic<bool>>& poisoned)
      : info_(std::move(info)), poisoned_(poisoned) {}

  const ConnectionInfo& info() const { return info_; }

  // Keeps the connection from carrying another request: the pool closes it
  // instead of handing it out again. False when the connection is already
  // gone.
  bool poison() const {
    const auto poisoned = poisoned_.lock();
    if (poisoned) poisoned->store(true);
    return poisoned != nullptr;
  }

 private:
  ConnectionInfo info_;
  // Owned by the connection: it lives as long as the connection does.
  std::weak_ptr<std::atomic<bool>> poisoned_;
};

// Called once per request with the connection chosen for it.
using ConnectionCapture = std::function<void(const CapturedConnection& connection)>;

}  // namespace kelvo::platform::http
