#include "platform/tls/tests/echo_client.hpp"

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/testing/run.hpp"
#include "platform/tls/tls_stream.hpp"

namespace kelvo::platform::tls::tests {

namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

}  // namespace

Result<void> connect_and_read(unsigned short port, ClientConfig config) {
  asio::io_context io;
  return platform::testing::run(io, [&]() -> Awaitable<Result<void>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto stream =
        co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)), std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    std::array<std::uint8_t, 1> buffer{};
    auto read = co_await stream->read_some(buffer);
    if (!read) co_return std::unexpected(read.error());
    co_return Result<void>{};
  }());
}

Result<EchoSession> echo_exchange(unsigned short port, ClientConfig config, std::size_t payload_len) {
  asio::io_context io;
  return platform::testing::run(io, [&]() -> Awaitable<Result<EchoSession>> {
    Tcp::socket socket(io);
    co_await socket.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    auto stream =
        co_await TlsStream::connect(std::make_unique<AsioTransport<Tcp::socket>>(std::move(socket)), std::move(config));
    if (!stream) co_return std::unexpected(stream.error());
    // gnutls-serv echoes line by line.
    std::vector<std::uint8_t> payload(payload_len);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>('a' + i % 26);
    for (std::size_t i = 63; i < payload.size(); i += 64) payload[i] = '\n';
    payload.back() = '\n';
    if (auto written = co_await stream->write_all(payload); !written) co_return std::unexpected(written.error());
    EchoSession session{*stream->cipher_suite(), stream->alpn()};
    std::vector<std::uint8_t> echoed;
    std::array<std::uint8_t, 16 * 1024> buffer{};
    while (echoed.size() < payload.size()) {
      auto read = co_await stream->read_some(buffer);
      if (!read) co_return std::unexpected(read.error());
      if (*read == 0) break;
      echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
    }
    if (echoed != payload) co_return std::unexpected(Error("echo differs"));
    if (auto closed = co_await stream->close(); !closed) co_return std::unexpected(closed.error());
    co_return session;
  }());
}

}  // namespace kelvo::platform::tls::tests
