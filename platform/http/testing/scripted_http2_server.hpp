#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::http::testing {

// One raw HTTP/2 frame (RFC 9113 section 4.1), no flags.
std::string http2_frame(std::uint8_t type, std::uint32_t stream, std::string_view payload);
std::string http2_rst_stream(std::uint32_t stream, std::uint32_t error_code);
std::string http2_goaway(std::uint32_t last_stream, std::uint32_t error_code);

// A scripted HTTP/2 server on 127.0.0.1, because no real one resets or
// goes away on cue: on each connection it waits for the client's first
// bytes, answers with an empty SETTINGS and `frames`, and keeps the
// connection open until it is destroyed.
class ScriptedHttp2Server {
 public:
  ScriptedHttp2Server(boost::asio::io_context& io, std::string frames);
  ~ScriptedHttp2Server();

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::size_t connections() const { return sockets_.size(); }

 private:
  Awaitable<void> accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::string frames_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
};

}  // namespace kelvo::platform::http::testing
