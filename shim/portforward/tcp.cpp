/*
 * Takes connections that a NAT rule has turned to a loopback listener, asks the kernel which port
 * they were aimed at, and copies bytes between them and that port of an upstream address. The
 * socket and its rule are made first, on a thread inside the pod's namespace; the accept loop then
 * owns the listener and starts a separate task for a relay. Within a relay two pumps, one per
 * direction, share the two sockets and a failure flag, through which an error in one stops the
 * other.
 */
#include "shim/portforward/tcp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/async/spawn.hpp"
#include "platform/async/timeout.hpp"
#include "platform/error/os_error.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::shim::portforward {

namespace asio = boost::asio;
namespace log = platform::log;
using asio::ip::tcp;
using platform::Awaitable;
using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kTcpLogTarget = "kelvo_sandbox_shim::portforward::tcp";
constexpr int kBacklog = 128;
// A relay runs two pumps with a buffer of this size each, so an open connection costs 16 KiB of
// buffers.
constexpr std::size_t kRelayBuffer = 8 * 1024;
// SO_ORIGINAL_DST and IP6T_SO_ORIGINAL_DST share this number.
constexpr int kOriginalDestination = 80;

// Hands errors back as values, so the loops below can branch on them instead of catching
// exceptions.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return address.is_v6() ? fmt::format("[{}]:{}", address.to_string(), endpoint.port())
                         : fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The socket, bound to the loopback address and listening; its port.
Result<std::uint16_t> listen_on_loopback(int fd, bool ipv6) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return std::unexpected(Error::os(errno));
  // The zeroed port asks the kernel to pick a free one, which getsockname reads back below.
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof(v6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(v4);
  }
  // The chain stops at the first call that fails, so errno still belongs to that call.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(Error::os(errno));
  }
  // F_SETFL replaces the flags as a whole, so the current ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(Error::os(errno));
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// ENFILE, the system-wide limit on open files, is compared by its raw number; no_descriptors
// covers the limit of the process.
bool exhausted(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error.value() == ENFILE || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory;
}

// Gives until_cancelled one awaitable to wait on, whose result holds both the error and the
// socket.
Awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& listener) {
  co_return co_await listener.async_accept(kAsTuple);
}

// Both sockets of one relay; an error in either direction ends both.
struct Relay {
  tcp::socket client;
  tcp::socket upstream;
  // Tells the pump that the cancels wake that the error is already logged, so it leaves without
  // reporting its own aborted operation.
  bool failed = false;

  void fail(std::string_view direction, const boost::system::error_code& error) {
    log::info(kTcpLogTarget, "portforward: tcp {}: {}", direction, platform::os_error_text(error));
    failed = true;
    boost::system::error_code ignored;
    client.cancel(ignored);
    upstream.cancel(ignored);
  }
};

// Reads again only after the whole chunk is written, so a slow receiver holds the sender back and
// at most 8 KiB wait here per direction.
Awaitable<void> pump(Relay& relay, tcp::socket& from, tcp::socket& to, std::string_view direction) {
  std::array<char, kRelayBuffer> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kAsTuple);
    // Comes before the look at read_error, because after a failure on the other side this read may
    // have ended as aborted or even with data.
    if (relay.failed) co_return;
    if (read_error == asio::error::eof) {
      // The peer learns that no more data comes, and can still answer.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) {
      relay.fail(direction, read_error);
      co_return;
    }
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAsTuple);
    if (relay.failed) co_return;
    if (write_error) {
      relay.fail(direction, write_error);
      co_return;
    }
  }
}

}  // namespace

std::optional<std::uint16_t> original_port(tcp::socket& socket) {
  boost::system::error_code error;
  const auto local = socket.local_endpoint(error);
  if (error) return std::nullopt;
  const bool ipv6 = local.address().is_v6();
  sockaddr_storage original{};
  socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::getsockopt(socket.native_handle(), ipv6 ? SOL_IPV6 : SOL_IP, kOriginalDestination, &original, &length) != 0) {
    return std::nullopt;
  }
  return ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(original).sin6_port
                    : reinterpret_cast<sockaddr_in&>(original).sin_port);
}

Awaitable<Result<BoundListener>> bind_listeners(bool ipv6, std::string netns_path) {
  // A socket belongs to the network namespace of the thread that creates it, so this must run on a
  // thread that is already in the pod's.
  platform::fs::UniqueFd socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) co_return std::unexpected(Error::os(errno));
  const auto port = listen_on_loopback(socket.get(), ipv6);
  if (!port) co_return std::unexpected(port.error());
  // The socket listens before the rule exists, so no connection is redirected to a port where
  // nobody listens. If the rule fails, the descriptor closes the socket on return.
  auto installed = co_await install_redirect(ipv6, *port);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  log::info(kTcpLogTarget, "portforward: tcp listener bound on {}",
            endpoint_text(tcp::endpoint(ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                             : asio::ip::address(asio::ip::address_v4::loopback()),
                                        *port)));
  co_return BoundListener(std::move(socket), IptablesRedirect(std::move(netns_path), *port, ipv6));
}

Awaitable<void> accept_loop(AcceptLoop state) {
  const auto executor = state.listener.get_executor();
  for (;;) {
    auto accepted = co_await platform::async::until_cancelled(state.exit_requested, accept_one(state.listener));
    if (!accepted) {
      log::info(kTcpLogTarget, "portforward: VM shutdown, stopping tcp accept loop");
      // Closed at once, because the redirect rule may still be in place: new connections are
      // refused instead of waiting in the backlog.
      state.listener.close();
      co_return;
    }
    auto& [error, client] = *accepted;
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      log::error(kTcpLogTarget, "portforward: tcp accept error: {}", platform::os_error_text(error));
      if (exhausted(error)) {
        // The waiting connection stays in the queue, so without a pause the loop would spin on the
        // same error. A stop during the pause needs no handling here, as the next round waits on
        // the same token.
        co_await platform::async::until_cancelled(state.exit_requested, state.clock->sleep(kAcceptErrorPause));
      }
      continue;
    }
    const auto port = original_port(client);
    if (!port) {
      log::error(kTcpLogTarget, "portforward: SO_ORIGINAL_DST failed, dropping connection");
      continue;
    }
    auto relay = [client = std::move(client), upstream = tcp::endpoint(state.upstream, *port)]() mutable {
      return proxy_connection(std::move(client), upstream);
    };
    // A relay outlives the loop: nothing cancels it but its own sockets.
    platform::async::spawn(executor, platform::async::CancellationToken(), "portforward relay", std::move(relay));
  }
}

Awaitable<void> proxy_connection(tcp::socket client, tcp::endpoint upstream) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = client.get_executor();
  Relay relay{std::move(client), tcp::socket(executor)};
  auto [error] = co_await relay.upstream.async_connect(upstream, kAsTuple);
  // The client was accepted before this connect, so it sees its connection end rather than a
  // refusal.
  if (error) {
    log::error(kTcpLogTarget, "portforward: tcp connect to {}: {}", endpoint_text(upstream),
               platform::os_error_text(error));
    co_return;
  }
  // Waits for both pumps, which keeps the relay they refer to alive in this frame. An end of
  // stream finishes one pump and leaves the other running until its own end or an error.
  co_await (pump(relay, relay.client, relay.upstream, "client→upstream") &&
            pump(relay, relay.upstream, relay.client, "upstream→client"));
}

}  // namespace kelvo::shim::portforward
