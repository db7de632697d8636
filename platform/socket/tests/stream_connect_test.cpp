/*
 * Connects to real servers over Unix paths, abstract names and loopback TCP, and reduces each
 * attempt to one number to compare. Servers and clients share a single io_context, so a server's
 * accept is queued first and completes while the client's coroutine runs. Success requires a byte
 * from the server, which shows that the socket held as a local stream also reads correctly for
 * TCP.
 */
#include "platform/socket/stream_connect.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/testing/host_tree.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::socket {
namespace {

namespace asio = boost::asio;

class StreamConnect : public ::testing::Test {
 protected:
  // The error the connection got, 0 once the byte the server wrote arrived.
  int outcome(Awaitable<ConnectResult> connecting) { return testing::run(io_, read_one(std::move(connecting))); }

  // Gives the connection's error, 0 when the expected byte arrived, or -1 when the connection was
  // made but the read went wrong. No errno value is negative, so -1 cannot be confused with a
  // connect error.
  static Awaitable<int> read_one(Awaitable<ConnectResult> connecting) {
    auto connected = co_await std::move(connecting);
    if (!connected) co_return connected.error().value();
    char byte = 0;
    auto [ec, n] = co_await asio::async_read(*connected, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return !ec && byte == 'k' ? 0 : -1;
  }

  // A server that accepts one connection and writes one byte to it.
  template <class Acceptor>
  void serve_once(Acceptor& acceptor) {
    // The peer is closed when the handler returns; the byte already written can still be read by
    // the client.
    acceptor.async_accept([](const boost::system::error_code& ec, auto peer) {
      if (!ec) asio::write(peer, asio::buffer("k", 1));
    });
  }

  asio::io_context io_;
  testing::HostTree tree_;
};

TEST_F(StreamConnect, UnixPathsAndAbstractNames) {
  const std::string path = (tree_.paths().root() / "s.sock").native();
  asio::local::stream_protocol::acceptor by_path(io_, asio::local::stream_protocol::endpoint(path));
  // Abstract names live in the network namespace, not in the temporary tree, so the process id
  // keeps test runs at the same time apart.
  const std::string abstract = std::string(1, '\0') + "kelvo-stream-connect-test-" + std::to_string(::getpid());
  asio::local::stream_protocol::acceptor by_name(io_, asio::local::stream_protocol::endpoint(abstract));
  serve_once(by_path);
  serve_once(by_name);
  // The last path fills sun_path completely and leaves no room for its NUL, making it the shortest
  // one to be refused.
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {path, 0},
      {abstract, 0},
      {path + ".missing", ENOENT},
      {std::string(sizeof(sockaddr_un::sun_path), 'x'), ENAMETOOLONG},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(connect_unix_stream(io_.get_executor(), c.path)), c.error) << c.path;
}

TEST_F(StreamConnect, TcpOnLoopback) {
  // Port 0 lets the kernel choose a free port, which is read back below.
  asio::ip::tcp::acceptor listening(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  serve_once(listening);
  const auto address_of = [](std::uint16_t port) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    return storage;
  };
  const auto port = listening.local_endpoint().port();
  EXPECT_EQ(outcome(connect_stream(io_.get_executor(), address_of(port), sizeof(sockaddr_in))), 0);
  // Once nothing listens on the port, the same address must give ECONNREFUSED, whether connect
  // reports it at once or after the wait.
  listening.close();
  EXPECT_EQ(outcome(connect_stream(io_.get_executor(), address_of(port), sizeof(sockaddr_in))), ECONNREFUSED);
}

}  // namespace
}  // namespace kelvo::platform::socket
