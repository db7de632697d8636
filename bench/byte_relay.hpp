// The bare hop the CRI proxy is judged against: a relay that copies bytes
// between two Unix sockets and does nothing else.
#pragma once

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::bench {

// Listens on `path`; each accepted connection gets a connection of its own
// to `upstream` and the bytes are copied both ways, on one thread.
class ByteRelay {
 public:
  ByteRelay(std::string path, std::string upstream);
  ~ByteRelay();
  ByteRelay(const ByteRelay&) = delete;
  ByteRelay& operator=(const ByteRelay&) = delete;

  const std::string& path() const { return path_; }

 private:
  platform::Awaitable<void> accept_loop();

  std::string path_;
  std::string upstream_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace kelvo::bench
