// The client as coroutines over a socket, with the scripted server at the
// other end.
#include "platform/tls/tls_stream.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gmock/gmock.h>

#include "platform/testing/run.hpp"
#include "platform/tls/tests/client_fixture.hpp"

namespace kelvo::platform::tls::tests {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The scripted server on its end of the socket pair: answers until the
// client is quiet, then runs `after` with the server and the socket.
template <class After>
Awaitable<void> serve(Socket socket, ScriptedServer& server, std::size_t reads, After after) {
  // Function-local storage in the coroutine frame, so the buffer stays valid across each
  // suspension below.
  std::array<std::uint8_t, 32 * 1024> buffer{};
  // `reads` counts socket reads, not TLS messages: each pass hands the server whatever one read
  // returned, up to 32 KiB. With zero reads the loop is skipped and `after` starts at once.
  for (std::size_t i = 0; i < reads; ++i) {
    boost::system::error_code ec;
    const auto read =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // A failed read, end of file included, ends the coroutine here, and `after` is never run.
    if (ec) co_return;
    const auto answer = server.receive(std::span(buffer).first(read));
    // asio::buffer only refers to `answer`, so the local must live until the write has finished;
    // awaiting it in place ensures that.
    if (!answer.empty()) co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  }
  // `after` gets a reference to the socket in this frame, and awaiting it keeps the frame, and so
  // the socket, alive until it is done.
  co_await after(socket);
}

ClientConfig config() {
  return {std::make_shared<testing::FakeProvider>(),
          std::make_shared<testing::PinnedVerifier>(testing::kServerCertificate),
          {},
          {"h2"},
          "server.example"};
}

// Follows one connection through its whole life: handshake with ALPN, "ping" out, "pong" back,
// then close_notify in both directions. The server coroutine and the client coroutine share one
// io_context and one thread, so `server` can be read afterwards without locking.
TEST_F(Tls13Client, StreamHandshakesReadsWritesAndCloses) {
  asio::io_context io;
  Socket client_end(io), server_end(io);
  asio::local::connect_pair(client_end, server_end);
  ScriptedServer server({.alpn = "h2"});
  // Reads: the ClientHello, then our Finished and "ping" together or apart.
  asio::co_spawn(io,
                 serve(std::move(server_end), server, 1,
                       [&](Socket& socket) -> Awaitable<void> {
                         std::array<std::uint8_t, 4096> buffer{};
                         // Four bytes is the length of "ping". Counting application data rather
                         // than reads makes the loop independent of how the Finished and the data
                         // are split up.
                         while (server.received().size() < 4) {
                           const auto read = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                           server.receive(std::span(buffer).first(read));
                         }
                         auto reply = server.application_data(text("pong"));
                         const auto close_notify = server.alert(Alert::kCloseNotify);
                         // Joining the alert to the data lets both reach the client in a single
                         // read, which checks that read_some hands out "pong" before it reports
                         // the close.
                         reply.insert(reply.end(), close_notify.begin(), close_notify.end());
                         co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
                         // Keeps the server's end open until the client's close_notify has
                         // arrived; returning earlier would destroy the socket while the client
                         // may still be writing.
                         while (server.alerts().empty()) {
                           const auto read = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
                           server.receive(std::span(buffer).first(read));
                         }
                       }),
                 asio::detached);

  // The lambda object is a temporary that lives until the end of this full expression, so its
  // reference captures hold for as long as run drives the coroutine.
  const auto exchanged = platform::testing::run(io, [&]() -> Awaitable<Result<Bytes>> {
    auto stream = co_await TlsStream::connect(std::make_unique<AsioTransport<Socket>>(std::move(client_end)), config());
    if (!stream) co_return std::unexpected(stream.error());
    EXPECT_EQ("h2", stream->alpn());
    if (auto written = co_await stream->write_all(text("ping")); !written) co_return std::unexpected(written.error());
    Bytes got;
    // Smaller than the reply on purpose, to exercise the leftover handling: if "pong" arrives
    // whole, the reads return 3, then 1, then 0.
    std::array<std::uint8_t, 3> small{};
    for (;;) {
      auto read = co_await stream->read_some(small);
      if (!read) co_return std::unexpected(read.error());
      // Zero means that the server's close_notify was seen; a bare end of the stream would have
      // come back as an error above.
      if (*read == 0) break;
      got.insert(got.end(), small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*read));
    }
    if (auto closed = co_await stream->close(); !closed) co_return std::unexpected(closed.error());
    co_return got;
  }());
  ASSERT_TRUE(exchanged.has_value()) << exchanged.error().to_string();
  // A stopped io_context returns from run at once until it is restarted, and the server coroutine
  // still has its last read to do.
  io.restart();
  io.run();  // the server reads our close_notify
  EXPECT_EQ(text("pong"), *exchanged);
  EXPECT_EQ(text("ping"), server.received());
  // Comparing the whole list also checks that the client sent no other alert during the exchange.
  EXPECT_EQ(std::vector{Alert::kCloseNotify}, server.alerts());
}

// Both cases make connect fail, once because the server hangs up and once because the client
// refuses what it was sent.
TEST_F(Tls13Client, StreamReportsEndOfStreamAndRefusalsInTheHandshake) {
  struct Case {
    ServerScript script;
    std::size_t answers;  // then the server reads until the client hangs up, and hangs up itself
    std::string error;
  };
  // With no answers, the server takes in the ClientHello and closes, so the client's read meets
  // the end of the stream. With one answer, the client gets a broken Finished, sends its alert and
  // reports the refusal.
  for (auto& c : {Case{{}, 0, "tls handshake eof"},
                  Case{{.break_finished = true},
                       1,
                       "server's Finished does not match the handshake (sent alert decrypt_error)"}}) {
    asio::io_context io;
    Socket client_end(io), server_end(io);
    asio::local::connect_pair(client_end, server_end);
    ScriptedServer server(c.script);
    asio::co_spawn(io,
                   serve(std::move(server_end), server, c.answers,
                         [&](Socket& socket) -> Awaitable<void> {
                           std::array<std::uint8_t, 4096> buffer{};
                           // The first case waits for the ClientHello, the second for the client's
                           // alert, so the server closes only after it has received what the case
                           // is about.
                           while (c.answers == 0 ? server.client_hellos().empty() : server.alerts().empty()) {
                             boost::system::error_code ec;
                             const auto read = co_await socket.async_read_some(
                                 asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
                             // The error is caught instead of thrown so that the close below runs
                             // even when the client has hung up first.
                             if (ec) break;
                             static_cast<void>(server.receive(std::span(buffer).first(read)));
                           }
                           // In the first case this is what ends the client's handshake: its
                           // transport reads 0 bytes, and connect turns that into kHandshakeEof.
                           socket.close();
                         }),
                   asio::detached);
    const auto connected = platform::testing::run(
        io, TlsStream::connect(std::make_unique<AsioTransport<Socket>>(std::move(client_end)), config()));
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(c.error, connected.error().to_string());
  }
}

}  // namespace
}  // namespace kelvo::platform::tls::tests
