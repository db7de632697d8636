#pragma once

// A hand-driven end of a ttrpc connection, for checking exactly what goes on
// the wire and for playing a peer that misbehaves.

#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "platform/ttrpc/frame.hpp"
#include "platform/ttrpc/wire.hpp"
#include "ttrpc/request.pb.h"

namespace kelvo::platform::ttrpc::testing {

namespace asio = boost::asio;

inline Awaitable<void> write_raw(Socket& socket, std::uint32_t id, MessageType type, std::uint8_t flags,
                                 std::string payload) {
  const auto header =
      encode_header({static_cast<std::uint32_t>(payload.size()), id, static_cast<std::uint8_t>(type), flags});
  co_await asio::async_write(socket, asio::buffer(header), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
}

inline std::string request_bytes(std::string service, std::string method, std::string payload = {}) {
  return encode_request(service, method, std::move(payload), CallOptions{});
}

// Plays a peer that sends `bytes` as they are, ends its sending half, and
// drops what comes back until the other side closes the connection.
inline Awaitable<void> send_then_drain(Socket& socket, std::string bytes) {
  boost::system::error_code error;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
  socket.shutdown(Socket::shutdown_send, error);
  std::array<char, 4096> sink{};
  for (;;) {
    error = {};
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
}

// Reads frames until one that is not Data, and decodes it as a Response.
inline Awaitable<Response> read_response(Socket& socket) {
  for (;;) {
    auto frame = co_await read_frame(socket);
    if (!frame) throw std::runtime_error("connection ended: " + frame.error().to_string());
    if (frame->header.type == static_cast<std::uint8_t>(MessageType::Data)) continue;
    auto response = decode_response(std::move(frame->payload));
    if (!response) throw std::runtime_error(response.error().to_string());
    co_return std::move(*response);
  }
}

}  // namespace kelvo::platform::ttrpc::testing
