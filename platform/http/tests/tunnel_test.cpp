/*
 * Opens a CONNECT tunnel through a loopback server that plays the proxy, sends a GET through it
 * and checks both what the server received and what came back. The server gets two replies in
 * order: the first answers CONNECT, the second the request inside the tunnel. When the first reply
 * refuses the tunnel or breaks off, the error is checked instead.
 */
#include "platform/http/tunnel.hpp"

#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/connector.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;

// What the proxy answers to CONNECT decides whether a tunnel opens.
struct TunnelCase {
  std::string name;
  std::optional<std::string> proxy_authorization;
  // Given as raw bytes, so a case can leave out a length or stop in the middle of the status line.
  LoopbackServer::Reply answer;
  std::string error;  // empty: the tunnel opens and carries a request
};

std::ostream& operator<<(std::ostream& out, const TunnelCase& c) { return out << c.name; }

class HttpTunnel : public ::testing::TestWithParam<TunnelCase> {
 protected:
  // Destroys the server while io and clock still exist, then runs what it left pending.
  void TearDown() override {
    server_slot.reset();
    platform::testing::drain(io);
  }

  boost::asio::io_context io;
  async::ManualClock clock;
  std::optional<LoopbackServer> server_slot{std::in_place, io, clock};
  // Refers into server_slot, so it must not be used after TearDown has reset the slot.
  LoopbackServer& server = *server_slot;
};

// Opens the tunnel through the scripted proxy and sends one GET through it;
// the answer's first bytes, or the error.
Awaitable<Result<std::pair<std::string, ConnectionInfo>>> through_tunnel(std::uint16_t port,
                                                                         std::optional<std::string> authorization) {
  // Named: g++ 12 destroys an aggregate temporary in a coroutine twice.
  const Origin proxy_origin{"http", "127.0.0.1", port};
  // Names the target of CONNECT and is not connected to. Despite the https scheme no TLS is
  // started, so the server can read the GET as plain text.
  const Origin destination{"https", "origin.test", 443};
  auto proxy = co_await tcp_connector()->connect(proxy_origin);
  if (!proxy) co_return std::unexpected(proxy.error());
  // The connection to the proxy is moved into the tunnel, so from here on it is used through the
  // tunnel alone.
  auto tunnel = co_await open_tunnel(std::move(*proxy), destination, std::move(authorization));
  if (!tunnel) co_return std::unexpected(tunnel.error());
  if (auto sent = co_await (*tunnel)->write_all("GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n"); !sent) {
    co_return std::unexpected(sent.error());
  }
  std::string answer(64, '\0');
  // One read is enough: it may return fewer than 64 bytes, and the test looks only at the first
  // 12, "HTTP/1.1 200".
  auto got = co_await (*tunnel)->read_some(answer);
  if (!got) co_return std::unexpected(got.error());
  answer.resize(*got);
  // Named: g++ 12 reads a call's result inside a braced co_return from freed memory.
  auto info = (*tunnel)->info();
  co_return std::pair{answer, std::move(info)};
}

TEST_P(HttpTunnel, OpensOnlyOnA2xxAnswer) {
  const TunnelCase& c = GetParam();
  server.reply(c.answer);
  // Queued in every case, but used only when the tunnel opens.
  server.reply(LoopbackServer::ok("through"));
  auto result = platform::testing::run(io, through_tunnel(server.port(), c.proxy_authorization));
  const auto received = server.received();
  // The CONNECT checks come before the split on error, since a refused tunnel must have asked
  // correctly too.
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received[0].method, "CONNECT");
  EXPECT_EQ(received[0].target, "origin.test:443");
  // Compares optionals, so a case without authorization requires the header to be absent, not just
  // empty.
  EXPECT_EQ(find_header(received[0].headers, "Proxy-Authorization"), c.proxy_authorization);
  if (!c.error.empty()) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().to_string(), HasSubstr(c.error));
    return;
  }
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_THAT(result->first, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_TRUE(result->second.proxied);
  ASSERT_EQ(received.size(), 2u);
  // The GET has to arrive on the connection that carried CONNECT; a new connection would mean the
  // tunnel was bypassed.
  EXPECT_EQ(received[1].connection, received[0].connection);
  EXPECT_EQ(received[1].method, "GET");
}

// The 2xx answers have no Content-Length, as the bytes after their blank line already belong to
// the tunnel. ClosedBeforeTheAnswer sends "HTTP/1.1 200" and closes: the status reads as success,
// but without a complete head it must not open the tunnel.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpTunnel,
    ::testing::Values(
        TunnelCase{"WithAuthorization", "Basic dTpw",
                   LoopbackServer::raw("HTTP/1.1 200 Connection established\r\n\r\n"), ""},
        TunnelCase{"WithoutAuthorization", std::nullopt, LoopbackServer::raw("HTTP/1.1 200 OK\r\n\r\n"), ""},
        TunnelCase{"Refused", std::nullopt,
                   LoopbackServer::raw("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"),
                   "CONNECT origin.test:443: the proxy answered 407"},
        TunnelCase{"ClosedBeforeTheAnswer", std::nullopt, LoopbackServer::raw("HTTP/1.1 200", true),
                   "closed the connection before its answer"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::platform::http
