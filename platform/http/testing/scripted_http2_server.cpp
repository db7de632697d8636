#include "platform/http/testing/scripted_http2_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::platform::http::testing {

namespace {

namespace asio = boost::asio;

constexpr std::uint8_t kRstStream = 3;
constexpr std::uint8_t kSettings = 4;
constexpr std::uint8_t kGoaway = 7;

std::string u32(std::uint32_t value) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

Awaitable<void> answer(std::shared_ptr<asio::ip::tcp::socket> socket, std::string frames) {
  std::array<char, 4096> first{};
  auto [read_ec, n] = co_await socket->async_read_some(asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return;
  co_await asio::async_write(*socket, asio::buffer(frames), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string http2_frame(std::uint8_t type, std::uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += '\0';
  out += u32(stream);
  out += payload;
  return out;
}

std::string http2_rst_stream(std::uint32_t stream, std::uint32_t error_code) {
  return http2_frame(kRstStream, stream, u32(error_code));
}

std::string http2_goaway(std::uint32_t last_stream, std::uint32_t error_code) {
  return http2_frame(kGoaway, 0, u32(last_stream) + u32(error_code));
}

ScriptedHttp2Server::ScriptedHttp2Server(asio::io_context& io, std::string frames)
    : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      frames_(http2_frame(kSettings, 0, "") + std::move(frames)) {
  asio::co_spawn(io, accept(), asio::detached);
}

ScriptedHttp2Server::~ScriptedHttp2Server() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  for (auto& socket : sockets_) socket->close(ec);
}

Awaitable<void> ScriptedHttp2Server::accept() {
  for (;;) {
    auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
    auto [ec] = co_await acceptor_.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    // The server is gone once its acceptor is closed: touch nothing of it.
    if (ec) co_return;
    sockets_.push_back(socket);
    asio::co_spawn(acceptor_.get_executor(), answer(socket, frames_), asio::detached);
  }
}

}  // namespace kelvo::platform::http::testing
