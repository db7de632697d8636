#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::bench {

// The baseline of the HTTP benches: Beast alone on one kept-alive
// connection to a loopback port, async_write/async_read into a reused
// buffer with room for 64 KiB reads. A failed GET throws.
class RawBeastClient {
 public:
  RawBeastClient(boost::asio::io_context& io, std::uint16_t port);

  // GETs `path` and reads its body to the end: the body's size.
  platform::Awaitable<std::size_t> get(std::string_view path);

 private:
  void connect();

  std::uint16_t port_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace kelvo::bench
