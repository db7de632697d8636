/*
 * Opens plain TCP connections and carries bytes over them. A connect resolves the origin's host,
 * hands every endpoint found to connect_first and wraps the socket it returns in a stream. Writes
 * try a non-blocking send first and suspend the coroutine only for bytes the socket did not take.
 * Failures travel as Result values that name the step that failed.
 */
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "platform/http/connector.hpp"
#include "platform/http/detail/happy_eyeballs.hpp"
#include "platform/http/detail/transport_error.hpp"

namespace kelvo::platform::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using detail::transport_error;

// Awaited operations hand back their error code as a value instead of throwing it, so that the
// code below can turn it into a Result.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public Stream {
 public:
  // The addresses are read once: a connected socket keeps them, and a
  // pooled connection is asked for them by every request it carries.
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)), info_(addresses_of(socket_)) {}

  // Stream
  Awaitable<Result<std::size_t>> read_some(std::span<char> into) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kAsTuple);
    co_return detail::read_outcome(ec, n);
  }

  // What the socket takes at once is sent here, without a round trip
  // through the scheduler (a request mostly fits the send buffer whole);
  // only the rest waits for the socket to drain.
  Awaitable<Result<void>> write_all(std::string_view bytes) override {
    auto went = write_now(bytes);
    if (!went) co_return std::unexpected(std::move(went.error()));
    bytes.remove_prefix(*went);
    if (bytes.empty()) co_return Result<void>{};
    co_return co_await write_rest(bytes);
  }

  // Waits before each send, since write_all comes here right after a short one. Of 100 bytes with
  // 60 already sent, `rest` is 40; a send of 30 leaves 10 and another wait. A send of 0 simply
  // waits again.
  Awaitable<Result<void>> write_rest(std::string_view rest) override {
    while (!rest.empty()) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kAsTuple);
      if (ec) co_return std::unexpected(transport_error("write", ec));
      auto went = write_now(rest);
      if (!went) co_return std::unexpected(std::move(went.error()));
      rest.remove_prefix(*went);
    }
    co_return Result<void>{};
  }

  Result<std::size_t> write_now(std::string_view bytes) override {
    // MSG_DONTWAIT keeps the call from blocking whatever mode the socket is in. MSG_NOSIGNAL makes
    // a write to a closed peer fail with EPIPE instead of raising SIGPIPE, which by default ends
    // the process.
    const ssize_t sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // Nothing was sent, but the connection still works: 0 tells the caller to wait and retry.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return std::unexpected(
        transport_error("write", boost::system::error_code(errno, boost::system::system_category())));
  }

  tcp::socket* plain_socket() override { return &socket_; }

  bool quiet() override {
    char byte;
    // MSG_PEEK leaves a waiting byte for the next read. A result of 1 (unasked-for data) or 0
    // (peer closed) means not quiet.
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  ConnectionInfo info() const override { return info_; }

 private:
  static ConnectionInfo addresses_of(const tcp::socket& socket) {
    ConnectionInfo info;
    // An address that cannot be read stays unset instead of failing the connection.
    boost::system::error_code ec;
    if (auto remote = socket.remote_endpoint(ec); !ec) info.remote = remote;
    if (auto local = socket.local_endpoint(ec); !ec) info.local = local;
    return info;
  }

  // Must stay declared before info_, whose initializer reads it.
  tcp::socket socket_;
  ConnectionInfo info_;
};

class TcpConnector final : public Connector {
 public:
  explicit TcpConnector(async::Clock& clock) : clock_(&clock) {}

  // Connector
  Awaitable<Result<std::unique_ptr<Stream>>> connect(const Origin& origin) override {
    const std::string where = fmt::format("connect to {}:{}", origin.host, origin.port);
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The port is passed as digits, so numeric_service spares a lookup of service names.
    auto [resolve_ec, resolved] = co_await resolver.async_resolve(origin.host, std::to_string(origin.port),
                                                                  tcp::resolver::numeric_service, kAsTuple);
    if (resolve_ec) co_return std::unexpected(transport_error(where, resolve_ec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    auto socket = co_await detail::connect_first(*clock_, std::move(endpoints));
    if (!socket) co_return std::unexpected(std::move(socket.error()).with_context(where));
    // A failure here is ignored: without no_delay small writes may be held back, but the
    // connection still works.
    boost::system::error_code ec;
    socket->set_option(tcp::no_delay(true), ec);
    co_return std::make_unique<TcpStream>(std::move(*socket));
  }

 private:
  // Not owned: the clock must outlive the connector.
  async::Clock* clock_;
};

}  // namespace

std::shared_ptr<Connector> tcp_connector(async::Clock& clock) { return std::make_shared<TcpConnector>(clock); }

}  // namespace kelvo::platform::http
