/*
 * Listens on a Unix socket and joins each accepted connection to the guest agent's socket after a
 * one-line handshake. The accept loop numbers the connections and starts a relay for each, which
 * checks the port, connects to the agent, answers, and then copies bytes both ways. Errors come
 * back as values instead of exceptions, so a failed step simply ends its own connection by
 * destroying its sockets.
 */
#include "fakes/vm_monitor/vsock_relay.hpp"

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "fakes/vm_monitor/server.hpp"
#include "platform/async/asio.hpp"

namespace kelvo::fakes::vm_monitor {

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

constexpr std::uint32_t kAgentPort = 1024;
constexpr const char* kAgentSocketEnv = "KELVO_FAKE_GUEST_AGENT";
// A handshake line is short; a peer that sends more without a newline is not speaking it.
constexpr std::size_t kMaxHandshake = 64;

// Accepts digits only between the prefix and the newline: "CONNECT 1024\n" has 13 characters, less
// 8 and 1 leaves the 4 of "1024". The two checks guarantee at least 9 characters, so the
// subtraction cannot wrap.
std::optional<std::uint32_t> requested_port(std::string_view line) {
  constexpr std::string_view kPrefix = "CONNECT ";
  if (!line.starts_with(kPrefix) || !line.ends_with('\n')) return std::nullopt;
  const std::string_view digits = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  std::uint32_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side so
// that the other end sees the end of stream too.
platform::Awaitable<void> pump(Socket& from, Socket& to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, count] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes are forwarded before the read error is looked at, so data delivered along with an
    // error is not lost.
    if (count > 0) {
      auto [write_error, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), count), asio::as_tuple(asio::use_awaitable));
      if (write_error) break;
    }
    // End of stream arrives as an error too, so this is also the normal way out.
    if (read_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(Socket::shutdown_send, ignored);
}

platform::Awaitable<void> relay(Socket host, unsigned connection) {
  std::string line;
  // A line that fills the buffer without a newline ends in an error, which closes the connection.
  auto [read_error, length] = co_await asio::async_read_until(host, asio::dynamic_buffer(line, kMaxHandshake), '\n',
                                                              asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return;
  // The read may go past the newline, so only the first length bytes are parsed. A malformed line
  // gives no port, which compares unequal to the agent's port below.
  const auto port = requested_port(std::string_view(line).substr(0, length));
  const char* agent_path = std::getenv(kAgentSocketEnv);
  // Like a guest port nobody listens on: the connection is closed unanswered.
  if (port != kAgentPort || agent_path == nullptr) co_return;

  Socket agent(host.get_executor());
  // Connecting comes before the reply, so the host sees "OK" only when the agent's socket took the
  // connection.
  auto [connect_error] = co_await agent.async_connect(asio::local::stream_protocol::endpoint(agent_path),
                                                      asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return;
  const std::string reply = fmt::format("OK {}\n", connection);
  auto [reply_error, replied] =
      co_await asio::async_write(host, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (reply_error) co_return;
  // Bytes the host sent right behind its handshake belong to the agent.
  if (line.size() > length) {
    const std::string early = line.substr(length);
    auto [early_error, sent] =
        co_await asio::async_write(agent, asio::buffer(early), asio::as_tuple(asio::use_awaitable));
    if (early_error) co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // Waits for both directions, so one side can finish sending and still receive. The pumps hold
  // references to sockets owned by this coroutine, which therefore has to outlive them.
  co_await (pump(host, agent) && pump(agent, host));
}

platform::Awaitable<void> accept_loop(Acceptor acceptor) {
  for (unsigned connection = 1;; ++connection) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), relay(std::move(socket), connection), asio::detached);
  }
}

}  // namespace

void start_vsock_relay(const asio::any_io_executor& executor, const std::string& uds_path) {
  auto acceptor = listen_at(executor, uds_path);
  // Nothing is returned to the caller, so a failure shows only on standard error.
  if (!acceptor) {
    fmt::print(stderr, "glowspindle: vsock: {}\n", acceptor.error().to_string());
    return;
  }
  asio::co_spawn(executor, accept_loop(std::move(*acceptor)), asio::detached);
}

}  // namespace kelvo::fakes::vm_monitor
