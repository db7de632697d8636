// The server as a hand-driven client sees it: stream id rules, frames for
// streams that are not open, oversized frames, and shutdown.
#include <array>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"

namespace kelvo::platform::ttrpc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::testing::run;
using testing::read_response;
using testing::request_bytes;
using testing::write_raw;

constexpr std::string_view kEchoService = "kelvo.test.Echo";
// Far more than a socket buffer holds, so the reply takes many writes.
constexpr std::size_t kLargeReply = 3u << 20;

// Server and client ends share one io_context that moves when a test calls run() or drain(), and
// time is a ManualClock that moves when a test advances it. A test therefore drains first, so that
// the server has reached its next wait, and then advances the clock or closes a socket. Advancing
// too early would move time before the handler or the shutdown had begun to wait on it.
class ServerProtocol : public ::testing::Test {
 protected:
  ServerProtocol() {
    server_.register_service(
        Service(std::string(kEchoService))
            .unary("Echo",
                   [](const RequestContext&, std::string request) -> Awaitable<HandlerResult<std::string>> {
                     co_return "echo " + request;
                   })
            .unary("Hang", [this](const RequestContext& context, std::string) -> Awaitable<HandlerResult<std::string>> {
              // Counts handlers that have started, so a test can assert that the server has read
              // the request before it goes on.
              ++hanging_;
              // Kept outside the coroutine so that a test can still ask about cancellation once
              // the handler is gone. A later Hang call overwrites it.
              hung_call_ = context.cancelled;
              co_await clock_.sleep(1h);
              // The suffix tells a sleep that ran its full hour, "woke ", from one that came back
              // with the call cancelled, "woke cancelled".
              co_return std::string("woke ") + (context.cancelled.is_cancelled() ? "cancelled" : "");
            })
            .unary("SlowLarge", [this](const RequestContext&, std::string) -> Awaitable<HandlerResult<std::string>> {
              // The second of manual time lets a test begin a shutdown while the call is open and
              // its reply does not yet exist.
              co_await clock_.sleep(1s);
              // 3 << 20 is 3145728 bytes, below the 4194304 byte message limit, so the reply still
              // fits in one frame.
              co_return std::string(kLargeReply, 'r');
            }));
  }

  Socket connect() {
    Socket client_end(io_);
    Socket server_end(io_);
    asio::local::connect_pair(client_end, server_end);
    // The server owns its end from here on. When it drops the connection, the returned socket
    // reads Eof, which is how the tests see a close.
    server_.serve_connection(std::move(server_end));
    return client_end;
  }

  // Writes one frame and runs io_ until a frame other than Data comes back. The stream id of the
  // answer is not checked, so use it with no other call awaiting a reply on the same socket.
  Response call_raw(Socket& socket, std::uint32_t id, MessageType type, std::uint8_t flags, std::string payload) {
    run(io_, write_raw(socket, id, type, flags, std::move(payload)));
    return run(io_, read_response(socket));
  }

  void shut_down_during_a_slow_call(Socket& socket, bool& shut);
  void wait_until(const bool& shut);

  // Declared before clock_ and server_: the server is built from this context's executor and the
  // clock's address, and members are destroyed in reverse order, so both outlive it.
  asio::io_context io_;
  async::ManualClock clock_;
  Server server_{io_.get_executor(), ServerOptions{&clock_, true}};
  int hanging_ = 0;
  // Empty until the first Hang call starts, so tests assert hanging_ before they dereference it.
  std::optional<async::CancellationToken> hung_call_;
};

TEST_F(ServerProtocol, StreamIdsMustBeOddAndIncreasing) {
  Socket socket = connect();
  struct Case {
    std::uint32_t id;
    Status expected;
  };
  // The order matters, as all cases share one connection. 3 is accepted; 2 is even; 3 again and 1
  // are odd but not above 3; 7 is accepted although 5 was skipped, which also shows that a refusal
  // leaves the connection open.
  const Case cases[] = {
      {3, Status()},
      {2, Status(Code::InvalidArgument, "StreamID must be odd for client initiated streams")},
      {3, Status(Code::InvalidArgument, "StreamID cannot be re-used and must increment")},
      {1, Status(Code::InvalidArgument, "StreamID cannot be re-used and must increment")},
      {7, Status()},
  };
  for (const auto& c : cases) {
    const Response response =
        call_raw(socket, c.id, MessageType::Request, 0, request_bytes(std::string(kEchoService), "Echo", "x"));
    EXPECT_EQ(response.status, c.expected) << "stream " << c.id;
  }
}

TEST_F(ServerProtocol, DataForAStreamThatIsNotOpenIsRefused) {
  Socket socket = connect();
  // No request has opened stream 5. read_response() skips Data frames, so what it returns is the
  // server's own Response.
  const Response response = call_raw(socket, 5, MessageType::Data, 0, "stray");
  EXPECT_EQ(response.status, Status(Code::InvalidArgument, "StreamID is no longer active"));
}

TEST_F(ServerProtocol, OversizedRequestIsAnsweredAndTheConnectionStaysUsable) {
  Socket socket = connect();
  // One byte over the limit: 4194304 + 1 gives the 4194305 in the message. The body is not an
  // encoded Request, so the expected status shows that the length is what got it refused.
  const Response refused =
      call_raw(socket, 1, MessageType::Request, 0, std::string(kMaxPayload + 1, 'x'));
  EXPECT_EQ(refused.status, Status(Code::ResourceExhausted,
                                   "message length 4194305 exceed maximum message size of 4194304"));
  // This works only if the server has got past the whole refused body; otherwise it would take
  // leftover x bytes for the next frame header.
  const Response next =
      call_raw(socket, 3, MessageType::Request, 0, request_bytes(std::string(kEchoService), "Echo", "y"));
  EXPECT_TRUE(next.status.ok());
  EXPECT_EQ(next.payload, "echo y");
}

TEST_F(ServerProtocol, AQuickCallIsAnsweredInTheTurnThatReadsItAndLeavesNothingQueued) {
  // The client's end on an io_context of its own: its wake on the reply would count as the server's work.
  asio::io_context client_io;
  Socket socket(client_io);
  Socket server_end(io_);
  asio::local::connect_pair(socket, server_end);
  server_.serve_connection(std::move(server_end));
  // Lets the server's reader start and wait for input, so that the request's arrival is the next
  // thing to wake it.
  platform::testing::drain(io_);
  const std::string request = request_bytes(std::string(kEchoService), "Echo", "z");
  const auto header = encode_header(
      {static_cast<std::uint32_t>(request.size()), 1, static_cast<std::uint8_t>(MessageType::Request), 0});
  // Header and body go out in one gathered write, so the reader's single wake finds the complete
  // frame.
  asio::write(socket, std::array{asio::buffer(header), asio::buffer(request)});

  // An io_context that ran out of work stays stopped, and run_one() would return 0 without this.
  io_.restart();
  ASSERT_EQ(io_.run_one(), 1u);  // the reader's wake
  // Reply bytes are already in the client's socket after a single handler has run, so the call was
  // read, handled and answered in that turn.
  EXPECT_GT(socket.available(), 0u);
  // A turn left queued makes the io_context look at its sockets without waiting before it can sleep.
  EXPECT_EQ(io_.poll(), 0u);
  const Response response = run(client_io, read_response(socket));
  EXPECT_EQ(response.payload, "echo z");
}

TEST_F(ServerProtocol, ACallWaitingWhenItsClientGoesAwayIsCancelledAtOnce) {
  Socket socket = connect();
  run(io_, write_raw(socket, 1, MessageType::Request, 0, request_bytes(std::string(kEchoService), "Hang")));
  // Takes the call as far as its sleep, so the close below meets a waiting handler and not an
  // unread request.
  platform::testing::drain(io_);
  ASSERT_EQ(hanging_, 1);
  ASSERT_EQ(clock_.sleepers(), 1u);

  socket.close();
  platform::testing::drain(io_);
  EXPECT_TRUE(hung_call_->is_cancelled());
  EXPECT_EQ(clock_.sleepers(), 0u);  // the handler's wait ended without the clock moving
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ServerProtocol, ShutdownClosesIdleConnectionsAtOnceAndCancelsCallsAfterTheGrace) {
  Socket idle = connect();
  Client busy(connect(), clock_);
  std::optional<TtrpcResult<std::string>> reply;
  // Spawned and not run to its end, because the call gets its result only when the connection
  // closes.
  async::spawn(io_.get_executor(), async::CancellationToken(), "call",
               [&]() -> Awaitable<void> { reply = co_await busy.call(kEchoService, "Hang", ""); });
  platform::testing::drain(io_);
  ASSERT_EQ(hanging_, 1);
  ASSERT_EQ(server_.connection_count(), 2u);

  bool shut = false;
  async::spawn(io_.get_executor(), async::CancellationToken(), "shutdown", [&]() -> Awaitable<void> {
    co_await server_.shutdown(10s);
    shut = true;
  });
  // Starts the shutdown and lets it reach its wait for the grace, so that the advance below counts
  // from there.
  platform::testing::drain(io_);
  EXPECT_EQ(server_.connection_count(), 1u);  // the idle one is gone
  auto idle_end = run(io_, read_frame(idle));
  ASSERT_FALSE(idle_end);
  EXPECT_EQ(idle_end.error().kind(), TtrpcError::Kind::Eof);
  EXPECT_FALSE(shut);

  // Hang sleeps for an hour, so at 10 s it is the end of the grace that stops the call, not the
  // handler finishing.
  clock_.advance(10s);
  // Sleeps on the real clock, since nothing moves the manual one here. Each short wait gives io_ a
  // chance to finish both the shutdown and the client's call.
  run(io_, [&]() -> Awaitable<void> {
    while (!shut || !reply) co_await async::real_clock().sleep(1ms);
  }());
  EXPECT_EQ(server_.connection_count(), 0u);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().kind(), TtrpcError::Kind::Eof);
}

// A call is in flight when the shut-down begins (10 s grace) and ends 1 s
// later; its whole reply arrives. Sets `shut` once shutdown() returns.
void ServerProtocol::shut_down_during_a_slow_call(Socket& socket, bool& shut) {
  run(io_, write_raw(socket, 1, MessageType::Request, 0, request_bytes(std::string(kEchoService), "SlowLarge")));
  // The call must be open before the shutdown starts; a connection still idle then would be closed
  // at once.
  platform::testing::drain(io_);
  async::spawn(io_.get_executor(), async::CancellationToken(), "shutdown", [&]() -> Awaitable<void> {
    co_await server_.shutdown(10s);
    // Runs after this helper has returned, so the caller's flag must outlive the shutdown.
    shut = true;
  });
  platform::testing::drain(io_);
  clock_.advance(1s);  // the call ends; its reply is queued as the connection drains

  // Reading also makes room in the socket buffer, and as both ends run on io_, the server goes on
  // writing the rest of the reply meanwhile.
  const Response response = run(io_, read_response(socket));
  EXPECT_TRUE(response.status.ok());
  EXPECT_EQ(response.payload.size(), kLargeReply);
}

void ServerProtocol::wait_until(const bool& shut) {
  run(io_, [&]() -> Awaitable<void> {
    while (!shut) co_await async::real_clock().sleep(1ms);
  }());
}

TEST_F(ServerProtocol, ShutdownWritesTheReplyOfACallThatEndsInTheGraceAndClosesAfterTheClient) {
  // Optional so that the test can close the client's end partway through with reset().
  std::optional<Socket> socket = connect();
  bool shut = false;
  shut_down_during_a_slow_call(*socket, shut);

  // A request now starts no call: the connection only waits for its client.
  run(io_, write_raw(*socket, 3, MessageType::Request, 0, request_bytes(std::string(kEchoService), "Echo", "x")));
  platform::testing::drain(io_);
  EXPECT_FALSE(shut);
  EXPECT_EQ(server_.connection_count(), 1u);

  socket.reset();
  // The clock still stands 1 s into the 10 s grace, so it is the client's leaving that lets the
  // shutdown finish.
  wait_until(shut);
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ServerProtocol, ShutdownClosesAtTheGraceAConnectionWhoseClientKeepsItAfterTheReply) {
  Socket socket = connect();
  bool shut = false;
  shut_down_during_a_slow_call(socket, shut);
  platform::testing::drain(io_);
  EXPECT_FALSE(shut);

  // The helper has already used 1 s, so 9 s more reaches the 10 s grace exactly.
  clock_.advance(9s);
  auto end = run(io_, read_frame(socket));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), TtrpcError::Kind::Eof);
  wait_until(shut);
  EXPECT_EQ(server_.connection_count(), 0u);
}

TEST_F(ServerProtocol, NewConnectionsAreRefusedAfterShutdown) {
  // Completes although nobody advances the clock: with no connections there is no grace to wait
  // out.
  run(io_, server_.shutdown(1s));
  Socket late = connect();
  auto frame = run(io_, read_frame(late));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), TtrpcError::Kind::Eof);
}

class TtrpcServerDeadline : public ServerProtocol {
 protected:
  // Sends a request with `timeout` and lets the handler start.
  void send(Socket& socket, std::string method, std::chrono::nanoseconds timeout) {
    // The request goes out on stream 1, so call this once per connection and give later requests a
    // higher odd id.
    const std::string request = encode_request(std::string(kEchoService), method, "x", CallOptions(timeout));
    run(io_, write_raw(socket, 1, MessageType::Request, 0, request));
    platform::testing::drain(io_);
  }
};

TEST_F(TtrpcServerDeadline, AHandlerStillRunningAtTheCallersDeadlineIsAbandonedWithTimeout) {
  platform::testing::LogCapture logs;
  Socket socket = connect();
  send(socket, "Hang", 2s);
  ASSERT_EQ(hanging_, 1);
  // Stops 1 ms short of the 2 s deadline to show that the call is not cut off early; the next 1 ms
  // reaches it.
  clock_.advance(1999ms);
  platform::testing::drain(io_);
  EXPECT_FALSE(hung_call_->is_cancelled());

  clock_.advance(1ms);
  const Response response = run(io_, read_response(socket));
  EXPECT_EQ(response.status, Status(Code::DeadlineExceeded, "timeout"));
  EXPECT_TRUE(hung_call_->is_cancelled());
  EXPECT_EQ(clock_.sleepers(), 0u);  // the handler's own wait is gone too
  EXPECT_TRUE(logs.contains("call /kelvo.test.Echo/Hang timed out after 2s"));
  // The connection goes on.
  const Response next =
      call_raw(socket, 3, MessageType::Request, 0, request_bytes(std::string(kEchoService), "Echo", "y"));
  EXPECT_EQ(next.payload, "echo y");
}

TEST_F(TtrpcServerDeadline, ADeadlineCancelsOnlyItsOwnCall) {
  Socket socket = connect();
  send(socket, "Hang", 0ns);
  ASSERT_EQ(hanging_, 1);
  // Copied before the second Hang call replaces hung_call_, so that both calls can be checked
  // separately.
  const async::CancellationToken without_deadline = *hung_call_;
  const std::string request = encode_request(std::string(kEchoService), "Hang", "x", CallOptions(2s));
  run(io_, write_raw(socket, 3, MessageType::Request, 0, request));
  platform::testing::drain(io_);
  ASSERT_EQ(hanging_, 2);

  clock_.advance(2s);
  const Response response = run(io_, read_response(socket));
  EXPECT_EQ(response.status, Status(Code::DeadlineExceeded, "timeout"));
  EXPECT_TRUE(hung_call_->is_cancelled());
  EXPECT_FALSE(without_deadline.is_cancelled());
  EXPECT_EQ(clock_.sleepers(), 1u);  // the call without a deadline still waits

  // Ends the call that has no deadline, which shows that its token still reacts to the connection
  // closing.
  socket.close();
  platform::testing::drain(io_);
  EXPECT_TRUE(without_deadline.is_cancelled());
}

// No timeout, or one of zero or less, sets no deadline.
class TtrpcServerNoDeadline : public TtrpcServerDeadline,
                              public ::testing::WithParamInterface<std::chrono::nanoseconds> {};

TEST_P(TtrpcServerNoDeadline, AHandlerWithoutDeadlineRunsToItsEnd) {
  Socket socket = connect();
  send(socket, "Hang", GetParam());
  ASSERT_EQ(hanging_, 1);
  // Ends the handler's own sleep. Had the timeout set a deadline, the reply would be an error
  // status and not "woke ".
  clock_.advance(1h);
  const Response response = run(io_, read_response(socket));
  EXPECT_TRUE(response.status.ok());
  EXPECT_EQ(response.payload, "woke ");
}

INSTANTIATE_TEST_SUITE_P(ZeroOrLess, TtrpcServerNoDeadline, ::testing::Values(0ns, -1ns, -5s));

}  // namespace
}  // namespace kelvo::platform::ttrpc
