/*
 * Relays bytes between Unix sockets on one background thread. The constructor listens before it
 * starts that thread, so clients can connect once it returns. accept_loop then pairs each client
 * with a new upstream connection and starts two pumps, one per direction, which share ownership of
 * both sockets. When a pump ends, it shuts down only the sending side of its target, so the
 * opposite direction can still finish.
 */
#include "bench/byte_relay.hpp"

#include <pthread.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kelvo::bench {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t kRelayBufferBytes = 64 * 1024;

// Copies what `from` sends to `to` until `from` ends, then ends `to`'s sending side.
platform::Awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
  std::vector<char> buffer(kRelayBufferBytes);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(Socket::shutdown_send, ignored);
}

}  // namespace

ByteRelay::ByteRelay(std::string path, std::string upstream) : path_(std::move(path)), upstream_(std::move(upstream)) {
  acceptor_.open();
  acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
  acceptor_.listen();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "byte-relay");
    io_.run();
  });
}

ByteRelay::~ByteRelay() {
  // stop makes run return even while pumps are waiting. The join must come before the members are
  // destroyed, as the thread uses io_ and acceptor_.
  io_.stop();
  thread_.join();
  // Closing a Unix socket leaves its file behind, and a later bind to that path would fail.
  std::filesystem::remove(path_);
}

platform::Awaitable<void> ByteRelay::accept_loop() {
  for (;;) {
    auto client = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
    auto upstream = std::make_shared<Socket>(io_);
    co_await upstream->async_connect(asio::local::stream_protocol::endpoint(upstream_), asio::use_awaitable);
    asio::co_spawn(io_, pump(client, upstream), asio::detached);
    asio::co_spawn(io_, pump(upstream, client), asio::detached);
  }
}

}  // namespace kelvo::bench
