#include "bench/raw_beast_client.hpp"

#include <string>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

namespace kelvo::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Beast reads as much as the buffer's free capacity, at least 512 bytes: a
// buffer left at its first size reads a large body 512 bytes at a time. The
// same reads as the SDK's client makes.
constexpr std::size_t kReadCapacity = 64 * 1024;

}  // namespace

RawBeastClient::RawBeastClient(asio::io_context& io, std::uint16_t port) : port_(port), socket_(io) {
  buffer_.reserve(kReadCapacity);
  connect();
}

platform::Awaitable<std::size_t> RawBeastClient::get(std::string_view path) {
  http::request<http::empty_body> request(http::verb::get, std::string(path), 11);
  request.set(http::field::host, "127.0.0.1");
  co_await http::async_write(socket_, request, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read(socket_, buffer_, parser, asio::use_awaitable);
  // nginx ends a connection after a number of requests, as the SDK's pool sees too.
  if (!parser.get().keep_alive()) {
    socket_.close();
    buffer_.clear();
    connect();
  }
  co_return parser.get().body().size();
}

void RawBeastClient::connect() {
  socket_.connect({asio::ip::address_v4::loopback(), port_});
  socket_.set_option(asio::ip::tcp::no_delay(true));
}

}  // namespace kelvo::bench
