/*
 * Tests the ttrpc client and server over connected socketpairs. The fixture tests run a real
 * Server and Client on a thread pool and cover calls, streams, concurrency and errors. The Client
 * tests run on a single-threaded io_context, where a bare socket plays the server, so the test
 * decides which frames arrive and when. Some of them use a manual clock as well, so that time
 * limits pass without real waiting. Calls under test are mostly spawned and leave their outcome in
 * an optional or a vector, which stays empty while they are pending.
 */
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/spawn.hpp"
#include "platform/testing/run.hpp"
#include "platform/ttrpc/client.hpp"
#include "platform/ttrpc/server.hpp"
#include "platform/ttrpc/tests/raw_peer.hpp"

namespace kelvo::platform::ttrpc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::testing::run_on;

constexpr std::string_view kService = "kelvo.test.Echo";

// A client and a server joined by a socketpair, on a small thread pool.
class ClientServerTest : public ::testing::Test {
 protected:
  // Joins the two ends without an address or an accept loop. The service is registered before the
  // connection is served, so the first request already finds it.
  void connect(Service service, ServerOptions options = {}) {
    server_ = std::make_unique<Server>(pool_.get_executor(), options);
    server_->register_service(std::move(service));
    Socket client_end(pool_.get_executor());
    Socket server_end(pool_.get_executor());
    asio::local::connect_pair(client_end, server_end);
    server_->serve_connection(std::move(server_end));
    client_.emplace(std::move(client_end));
  }

  // join() returns only when the pool has run out of work, so both ends of the connection go
  // first; their pending reads could otherwise keep it waiting.
  void TearDown() override {
    client_.reset();
    server_.reset();
    pool_.join();
  }

  // Declared first and so destroyed last: the server and the client use its executor.
  asio::thread_pool pool_{4};
  std::unique_ptr<Server> server_;
  std::optional<Client> client_;
};

// Offers one method that succeeds after a delay and one that fails with a fixed status, so tests
// can check both how replies are matched to calls and how errors travel.
Service echo_service() {
  return Service(std::string(kService))
      .unary("Echo",
             [](const RequestContext&, std::string request) -> Awaitable<HandlerResult<std::string>> {
               // Answer out of order: later requests wait less.
               const int n = request.empty() ? 0 : std::stoi(request);
               // Request "0" waits 1000 microseconds and "99" waits 10, so replies tend to come
               // back in reverse order. max() keeps numbers above 100 from giving a negative
               // delay.
               co_await async::real_clock().sleep(std::chrono::microseconds(std::max(0, 1000 - n * 10)));
               co_return "echo " + request;
             })
      .unary("Fail", [](const RequestContext&, std::string) -> Awaitable<HandlerResult<std::string>> {
        Status status(Code::NotFound, "container \"web\" not found");
        status.details.push_back("opaque detail");  // not a valid Any: dropped on the wire
        co_return std::unexpected(status);
      });
}

TEST_F(ClientServerTest, HundredConcurrentCallsShareOneConnection) {
  connect(echo_service());
  auto calls = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<async::TaskHandle> tasks;
    // Sized up front: each task writes only its own element, so the vector never reallocates under
    // the others and needs no lock.
    std::vector<std::string> replies(100);
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 100; ++i) {
      // The references to this coroutine's locals are good because it joins every task before it
      // returns; `i` is copied because it changes with each round.
      tasks.push_back(async::spawn(executor, async::CancellationToken(), "call", [&, i]() -> Awaitable<void> {
        auto reply = co_await client_->call(kService, "Echo", std::to_string(i));
        replies[i] = reply ? *reply : "error: " + reply.error().to_string();
      }));
    }
    for (auto& task : tasks) co_await task.join();
    co_return replies;
  };
  const auto replies = run_on(pool_.get_executor(), calls());
  // A reply handed to the wrong call would show up here as another call's number.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(replies[i], "echo " + std::to_string(i));
}

// Two calls in flight on one connection run side by side, also on the
// strands that earlier calls left: each handler steps off the connection's
// reader, then holds its thread until the other call is inside its handler
// too, which two calls on one strand never are.
TEST_F(ClientServerTest, CallsInFlightRunInParallelAlsoAfterEarlierCallsEnded) {
  // Counts arrivals over all rounds and is never reset; the handler shares ownership of it with
  // the test.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  connect(Service(std::string(kService))
              .unary("Meet", [meeting](const RequestContext&, std::string) -> Awaitable<HandlerResult<std::string>> {
                // A call starts on the reader's thread: the reader reads on once it suspends.
                auto executor = co_await asio::this_coro::executor;
                // Resumes through the call's own executor, so that the blocking wait below does
                // not hold up the reader that started the handler.
                co_await asio::post(executor, asio::use_awaitable);
                std::unique_lock lock(meeting->mutex);
                ++meeting->inside;
                meeting->arrived.notify_all();
                // An even count means that both calls of a round are inside: the rounds end at 2,
                // 4 and 6. The next round starts only after both calls are joined, so the count
                // cannot turn odd again before the first call has seen it. If the calls cannot
                // overlap, the time limit turns a deadlock into the answer "alone".
                const bool met =
                    meeting->arrived.wait_for(lock, 10s, [&] { return meeting->inside % 2 == 0; });
                co_return met ? "met" : "alone";
              }));
  auto pair_of_calls = [&]() -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> replies(2);
    std::vector<async::TaskHandle> tasks;
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      tasks.push_back(async::spawn(executor, async::CancellationToken(), "call", [&, i]() -> Awaitable<void> {
        auto reply = co_await client_->call(kService, "Meet", "");
        replies[i] = reply ? *reply : "error: " + reply.error().to_string();
      }));
    }
    // Both calls must be over before `replies` is returned, as the tasks write into it by
    // reference.
    for (auto& task : tasks) co_await task.join();
    co_return replies;
  };
  // The first round uses a fresh connection; the later ones follow calls that have ended, which is
  // the case where strands left by earlier calls come into play.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run_on(pool_.get_executor(), pair_of_calls()), (std::vector<std::string>{"met", "met"}))
        << "round " << round;
  }
}

// Tasks that a handler spawns from its own executor (the call's strand) run
// side by side: each holds its thread until the other is inside too.
TEST_F(ClientServerTest, SpawnStrandTwoTasksSpawnedFromOneCallRunConcurrently) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
    // Counts the tasks that saw the other one; it reaches 2 only if neither wait timed out.
    int met = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  auto attend = [meeting]() -> Awaitable<void> {
    // A task starts on its spawner's thread: step off it first.
    auto own = co_await asio::this_coro::executor;
    // Without this step the first task would block the handler's thread before the handler could
    // spawn the second.
    co_await asio::post(own, asio::use_awaitable);
    std::unique_lock lock(meeting->mutex);
    ++meeting->inside;
    meeting->arrived.notify_all();
    // This meeting happens once, so a plain threshold is enough. The wait releases the mutex,
    // which lets the other task in to raise the count.
    if (meeting->arrived.wait_for(lock, 5s, [&] { return meeting->inside >= 2; })) ++meeting->met;
    co_return;
  };
  connect(Service(std::string(kService))
              .unary("Spawn", [meeting, attend](const RequestContext&,
                                                std::string) -> Awaitable<HandlerResult<std::string>> {
                auto executor = co_await asio::this_coro::executor;
                auto first = async::spawn(executor, async::CancellationToken(), "first", attend);
                auto second = async::spawn(executor, async::CancellationToken(), "second", attend);
                // Suspends the handler instead of blocking it, and makes sure that both tasks have
                // finished with `met` before it is read.
                co_await first.join();
                co_await second.join();
                std::lock_guard lock(meeting->mutex);
                co_return std::string(meeting->met == 2 ? "met" : "alone");
              }));
  const auto reply = run_on(pool_.get_executor(), client_->call(kService, "Spawn", ""));
  EXPECT_EQ(reply ? *reply : "error: " + reply.error().to_string(), "met");
}

TEST_F(ClientServerTest, HandlerStatusReachesTheClientUnchanged) {
  connect(echo_service());
  auto reply = run_on(pool_.get_executor(), client_->call(kService, "Fail", ""));
  ASSERT_FALSE(reply);
  // Asserted, not just expected: the checks below read the status, which is of use only for this
  // kind of error.
  ASSERT_EQ(reply.error().kind(), TtrpcError::Kind::RpcStatus);
  EXPECT_EQ(reply.error().status().code, static_cast<int>(Code::NotFound));
  EXPECT_EQ(reply.error().status().message, "container \"web\" not found");
  // The text form escapes the quotes inside the message, while the message compared above holds
  // them bare.
  EXPECT_EQ(reply.error().to_string(), R"(rpc status: code: NOT_FOUND message: "container \"web\" not found")");
}

TEST_F(ClientServerTest, UnknownServiceAndMethodAreUnimplemented) {
  connect(echo_service());
  auto service = run_on(pool_.get_executor(), client_->call("kelvo.test.Nope", "Echo", ""));
  ASSERT_FALSE(service);
  // Comparing whole statuses also checks that no details came along. The text names the part that
  // was not found: here the service, although the method "Echo" exists elsewhere.
  EXPECT_EQ(service.error().status(), Status(Code::Unimplemented, "service kelvo.test.Nope"));
  auto method = run_on(pool_.get_executor(), client_->call(kService, "Nope", ""));
  ASSERT_FALSE(method);
  // With a known service the status names the method instead.
  EXPECT_EQ(method.error().status(), Status(Code::Unimplemented, "method Nope"));
}

TEST_F(ClientServerTest, HandlerSeesTimeoutAndMetadata) {
  RequestContext seen;
  async::TimePoint received{};
  connect(Service(std::string(kService)).unary("Echo", [&](const RequestContext& context, std::string)
                                                           -> Awaitable<HandlerResult<std::string>> {
    // Copies the context, because the test looks at it after the call is over; the views that
    // metadata_values() returns below point into this copy.
    seen = context;
    received = async::real_clock().now();
    co_return std::string();
  }));
  // "trace" is sent twice to check that a repeated key keeps both its values and their order.
  CallOptions options{5s, {{"containerd-namespace-ttrpc", "k8s.io"}, {"trace", "a"}, {"trace", "b"}}};
  auto reply = run_on(pool_.get_executor(), client_->call(kService, "Echo", "", options));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "");  // an empty reply is a valid message
  EXPECT_EQ(seen.timeout, 5s);
  ASSERT_TRUE(seen.deadline);
  // The deadline counts from receipt, which comes before the handler reads the clock, so at most 5
  // seconds are left. The lower bound allows the handler to start up to a second late.
  EXPECT_LE(*seen.deadline - received, 5s);
  EXPECT_GT(*seen.deadline - received, 4s);
  EXPECT_EQ(seen.metadata_values("trace"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(seen.metadata_values("containerd-namespace-ttrpc"), (std::vector<std::string_view>{"k8s.io"}));
}

TEST_F(ClientServerTest, ClientStreamArrivesInOrderAndTheReplyFollowsTheClose) {
  // Set by the handler just after it has seen the end of the client's messages, so it proves that
  // the reply did not come early.
  bool closed_before_reply = false;
  connect(Service(std::string(kService))
              .client_streaming("Collect", [&](const RequestContext&, ServerStream& stream)
                                               -> Awaitable<HandlerResult<std::string>> {
                int expected = 0;
                for (;;) {
                  auto message = co_await stream.recv();
                  if (!message) co_return std::unexpected(Status(Code::Internal, message.error().to_string()));
                  // A successful recv() without a message means that the client has closed its
                  // side.
                  if (!*message) break;
                  // The messages are the numbers from 0 up, so one comparison finds a lost,
                  // repeated or swapped message. After "999" the counter stands at 1000, which
                  // becomes the reply.
                  if (**message != std::to_string(expected)) {
                    co_return std::unexpected(Status(Code::InvalidArgument, "out of order at " + **message));
                  }
                  ++expected;
                }
                closed_before_reply = true;
                co_return std::to_string(expected);
              }));
  auto send_all = [&]() -> Awaitable<TtrpcResult<std::string>> {
    auto stream = co_await client_->open_stream(kService, "Collect", StreamKind::ClientStreaming);
    if (!stream) co_return std::unexpected(stream.error());
    for (int i = 0; i < 1000; ++i) {
      if (auto sent = co_await stream->send(std::to_string(i)); !sent) co_return std::unexpected(sent.error());
    }
    // Closes the sending side first; the handler replies only after that, so waiting for the reply
    // without closing would hang.
    co_return co_await stream->close_and_recv();
  };
  auto reply = run_on(pool_.get_executor(), send_all());
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "1000");
  EXPECT_TRUE(closed_before_reply);
}

// Offers a stream that the server ends by itself and one that lasts until the client closes.
// "Count" answers "3" with "0", "1" and "2", answers "0" with no message at all, and turns a
// negative number into an error status.
Service counting_service() {
  return Service(std::string(kService))
      .server_streaming("Count",
                        [](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<void>> {
                          auto request = co_await stream.recv();
                          // Covers both a failed receive and a client that closed without sending
                          // a request.
                          if (!request || !*request) co_return std::unexpected(Status(Code::InvalidArgument, "no request"));
                          const int n = std::stoi(**request);
                          if (n < 0) co_return std::unexpected(Status(Code::OutOfRange, "negative count"));
                          for (int i = 0; i < n; ++i) (void)co_await stream.send(std::to_string(i));
                          co_return HandlerResult<void>{};
                        })
      .bidirectional("Echo", [](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<void>> {
        for (;;) {
          auto message = co_await stream.recv();
          if (!message) co_return std::unexpected(Status(Code::Internal, message.error().to_string()));
          // The client has closed its side; returning success ends the stream in the other
          // direction too.
          if (!*message) co_return HandlerResult<void>{};
          (void)co_await stream.send("re: " + **message);
        }
      });
}

// Reads a stream to its end: the messages, then "<end>" or the error.
Awaitable<std::vector<std::string>> drain(ClientStream& stream) {
  std::vector<std::string> seen;
  for (;;) {
    auto message = co_await stream.recv();
    // An error is checked before the end, and the end before the message, so the last entry is the
    // stream's outcome. An empty message is still a value and is not taken for the end.
    if (!message) {
      seen.push_back(message.error().to_string());
      co_return seen;
    }
    if (!*message) {
      seen.push_back("<end>");
      co_return seen;
    }
    seen.push_back(**message);
  }
}

TEST_F(ClientServerTest, ServerStreamEndedByTheServerEndsTheClientsReader) {
  connect(counting_service());
  auto count = [&](std::string n) -> Awaitable<std::vector<std::string>> {
    // The request goes along with the opening of the stream, so no separate send is needed before
    // reading.
    auto stream = co_await client_->open_stream(kService, "Count", StreamKind::ServerStreaming, CallOptions(), std::move(n));
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    auto seen = co_await drain(*stream);
    // Reading again after the end keeps saying so.
    auto again = co_await stream->recv();
    // The repeated read must succeed and hold no message; an error or a message adds an entry that
    // makes the comparison fail.
    if (!again || *again) seen.push_back("read past the end");
    co_return seen;
  };
  EXPECT_EQ(run_on(pool_.get_executor(), count("3")), (std::vector<std::string>{"0", "1", "2", "<end>"}));
  EXPECT_EQ(run_on(pool_.get_executor(), count("0")), (std::vector<std::string>{"<end>"}));
  // The error stands alone: no message came before it, and no "<end>" follows, because the status
  // itself ends the stream.
  EXPECT_EQ(run_on(pool_.get_executor(), count("-1")),
            (std::vector<std::string>{R"(rpc status: code: OUT_OF_RANGE message: "negative count")"}));
}

TEST_F(ClientServerTest, BidirectionalStreamEchoesUntilTheClientCloses) {
  connect(counting_service());
  auto chat = [&]() -> Awaitable<std::vector<std::string>> {
    auto stream = co_await client_->open_stream(kService, "Echo", StreamKind::Bidirectional);
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    std::vector<std::string> seen;
    // Waits for each answer before sending the next word, so the order in `seen` is fixed and both
    // directions are shown to work in turn.
    for (std::string word : {"a", "b"}) {
      (void)co_await stream->send(word);
      auto reply = co_await stream->recv();
      seen.push_back(reply && *reply ? **reply : "?");
    }
    (void)co_await stream->close_send();
    // Closing ends only the sending direction: this send must fail on the client's side, while the
    // drain below still reads to the server's end.
    auto sent_after_close = co_await stream->send("late");
    if (!sent_after_close) seen.push_back(sent_after_close.error().to_string());
    auto rest = co_await drain(*stream);
    seen.insert(seen.end(), rest.begin(), rest.end());
    co_return seen;
  };
  EXPECT_EQ(run_on(pool_.get_executor(), chat()),
            (std::vector<std::string>{"re: a", "re: b", "ttrpc err: local stream closed", "<end>"}));
}

TEST_F(ClientServerTest, SharedMessageSentAgainArrivesWholeEachTimeAfterItsSenderLetGo) {
  // Larger than one socket write takes, so each copy is still queued or half written when the handler lets go.
  std::string bytes(300 * 1024, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is
  // 1792 + 1, which is 1 modulo 256. A piece written twice or at the wrong offset is thus likely
  // to show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  connect(Service(std::string(kService))
              .server_streaming(
                  "Repeat", [&bytes](const RequestContext&, ServerStream& stream) -> Awaitable<HandlerResult<void>> {
                    (void)co_await stream.recv();
                    // One buffer serves all three sends, so nothing may change it or release it
                    // while a write is pending.
                    auto shared = std::make_shared<const std::string>(bytes);
                    for (int i = 0; i < 3; ++i) (void)co_await stream.send(shared);
                    // Drops the handler's own reference; from here on, sends that are still
                    // pending must keep the bytes alive themselves.
                    shared.reset();
                    (void)co_await stream.send(std::string("owned"));
                    co_return HandlerResult<void>{};
                  }));
  auto read_all = [&]() -> Awaitable<std::vector<std::string>> {
    auto stream = co_await client_->open_stream(kService, "Repeat", StreamKind::ServerStreaming);
    if (!stream) co_return std::vector<std::string>{stream.error().to_string()};
    co_return co_await drain(*stream);
  };
  // The three copies must be equal byte for byte, and the message sent from an owned string must
  // come after them in order.
  EXPECT_EQ(run_on(pool_.get_executor(), read_all()),
            (std::vector<std::string>{bytes, bytes, bytes, "owned", "<end>"}));
}

TEST(Client, OversizedRequestIsRefusedBeforeAnythingIsWritten) {
  asio::io_context io;
  Socket client_end(io);
  Socket peer(io);
  asio::local::connect_pair(client_end, peer);
  Client client(std::move(client_end));
  // One byte over the limit is enough to be refused.
  auto reply = platform::testing::run(io, client.call(kService, "Echo", std::string(kMaxPayload + 1, 'x')));
  ASSERT_FALSE(reply);
  ASSERT_EQ(reply.error().kind(), TtrpcError::Kind::RpcStatus);
  EXPECT_EQ(reply.error().status().code, static_cast<int>(Code::ResourceExhausted));
  // Only the leading digits are compared: they fit any length from 4194300 to 4194399, so the test
  // does not depend on how many bytes the encoding adds to the request.
  EXPECT_TRUE(reply.error().status().message.starts_with("message length 41943"));
  EXPECT_TRUE(reply.error().status().message.ends_with(" exceed maximum message size of 4194304"));
  // With nothing to read, a blocking read would hang here; a non-blocking one reports would_block,
  // which is the proof that the socket stayed empty.
  peer.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::would_block) << "something was written";
}

TEST(Client, OversizedReplyFailsItsCallWithoutBeingReadIntoMemory) {
  asio::io_context io;
  Socket client_end(io);
  Socket peer(io);
  asio::local::connect_pair(client_end, peer);
  Client client(std::move(client_end));
  // Empty while the call is pending; once set, it holds either the reply or the error.
  std::optional<TtrpcResult<std::string>> first;
  async::spawn(io.get_executor(), async::CancellationToken(), "call", [&]() -> Awaitable<void> {
    first = co_await client.call(kService, "Echo", "");
  });
  platform::testing::drain(io);
  auto request = platform::testing::run(io, read_frame(peer));
  ASSERT_TRUE(request);
  // Answers on the request's own stream id, since that is how a reply finds its call. The payload
  // is just filler: its length alone has to fail the call.
  platform::testing::run(io, testing::write_raw(peer, request->header.stream_id, MessageType::Response, 0,
                                                std::string(kMaxPayload + 1, 'r')));
  // Runs one handler at a time until the call is over. run_one_for() returns 0 when nothing ran
  // within 5 seconds, so a lost reply fails the assertion below instead of hanging the test.
  while (!first && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ((*first).error().status(), oversize_status(kMaxPayload + 1));
  // The connection stays in step: the next call is answered.
  std::optional<TtrpcResult<std::string>> second;
  async::spawn(io.get_executor(), async::CancellationToken(), "call", [&]() -> Awaitable<void> {
    second = co_await client.call(kService, "Echo", "");
  });
  platform::testing::drain(io);
  auto next = platform::testing::run(io, read_frame(peer));
  ASSERT_TRUE(next);
  // This reply can be read only if the whole oversized payload was skipped; leftover bytes would
  // be taken for the next frame's header.
  platform::testing::run(io, testing::write_raw(peer, next->header.stream_id, MessageType::Response, 0,
                                                encode_response(Status(), "fine")));
  while (!second && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, "fine");
}

// A client on a manual clock, joined to a raw peer that plays the server.
struct ClientWithRawPeer {
  // Connects `peer` as a side effect and returns the other end, so the client can be built in a
  // member initializer.
  static Socket joined_to(asio::io_context& io, Socket& peer) {
    Socket end(io);
    asio::local::connect_pair(end, peer);
    return end;
  }

  // The order of the members matters: the client's initializer uses io, peer and clock, so they
  // must be constructed before it and destroyed after it.
  asio::io_context io;
  async::ManualClock clock;
  Socket peer{io};
  Client client{joined_to(io, peer), clock};
};

TEST(Client, CallToAServerThatNeverAnswersTimesOut) {
  ClientWithRawPeer t;

  std::optional<TtrpcResult<std::string>> reply;
  async::spawn(t.io.get_executor(), async::CancellationToken(), "call", [&]() -> Awaitable<void> {
    reply = co_await t.client.call(kService, "Echo", "", CallOptions(100ms));
  });
  platform::testing::drain(t.io);
  // Stops 1 ms short of the limit to show that the call does not end early; the next step reaches
  // exactly 100 ms.
  t.clock.advance(99ms);
  platform::testing::drain(t.io);
  EXPECT_FALSE(reply);
  t.clock.advance(1ms);
  platform::testing::drain(t.io);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().status().code, static_cast<int>(Code::DeadlineExceeded));
  EXPECT_EQ(reply->error().status().message, "call timed out after 100ms");

  // The request went out with its timeout, and a late answer is dropped.
  auto frame = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(frame);
  auto request = decode_request(std::move(frame->payload));
  ASSERT_TRUE(request);
  // The 100 ms limit travels in nanoseconds: 100 * 1,000,000.
  EXPECT_EQ(request->timeout_nano, 100'000'000);
  platform::testing::run(t.io, testing::write_raw(t.peer, frame->header.stream_id, MessageType::Response, 0,
                                                  encode_response(Status(), "late")));
  // An answer for a call that has already timed out is no reason to end the connection.
  EXPECT_FALSE(t.client.closed());
}

// A stream whose owner stops reading holds a full buffer; the next message
// waits a second for room, then fails that stream alone. What it held is
// still delivered, and the connection's other calls go on.
TEST(Client, StreamWhoseOwnerStopsReadingFailsWhenItsBufferStaysFull) {
  constexpr std::size_t kQueued = 64;  // what a stream holds before the reader waits
  ClientWithRawPeer t;

  auto stream = platform::testing::run(t.io, t.client.open_stream(kService, "Watch", StreamKind::ServerStreaming));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto opened = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(opened);
  const std::uint32_t watch = opened->header.stream_id;
  // Sends 65 messages, "0" to "64": the first 64 fill the buffer and the last one has to wait for
  // room.
  for (std::size_t i = 0; i <= kQueued; ++i) {
    platform::testing::run(t.io, testing::write_raw(t.peer, watch, MessageType::Data, 0, std::to_string(i)));
  }

  std::optional<TtrpcResult<std::string>> reply;
  async::spawn(t.io.get_executor(), async::CancellationToken(), "call", [&]() -> Awaitable<void> {
    // This call shares the connection with the full stream, so its reply is stuck behind message
    // "64" until the reader moves on.
    reply = co_await t.client.call(kService, "Echo", "");
  });
  auto call = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(call);
  platform::testing::run(t.io, testing::write_raw(t.peer, call->header.stream_id, MessageType::Response, 0,
                                                  encode_response(Status(), "echo")));
  platform::testing::drain(t.io);
  // The one sleeper is the time limit on the wait for room; the call itself was made without a
  // timeout.
  EXPECT_EQ(t.clock.sleepers(), 1u);
  EXPECT_FALSE(reply);  // the reader still waits for room on the watch

  // Matches StreamSlot::kPushPatience, so the wait runs out, the watch fails and the reader gets
  // to the reply.
  t.clock.advance(std::chrono::seconds(1));
  platform::testing::drain(t.io);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().to_string();
  EXPECT_EQ(**reply, "echo");

  // Messages "0" to "63" were queued before the failure and must all come out before it is
  // reported. Message "64" was never queued and is lost.
  for (std::size_t i = 0; i < kQueued; ++i) {
    auto message = platform::testing::run(t.io, stream->recv());
    ASSERT_TRUE(message && *message) << "message " << i;
    EXPECT_EQ(**message, std::to_string(i));
  }
  auto failed = platform::testing::run(t.io, stream->recv());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TtrpcError::Kind::Others);
  EXPECT_NE(failed.error().to_string().find("stream buffer full"), std::string::npos) << failed.error().to_string();
  // Only the one stream has failed; the connection stays open.
  EXPECT_FALSE(t.client.closed());
}

// What has arrived is taken without waiting; the stream's end is left for
// recv(), which alone reports it.
TEST(Client, QueuedMessagesAreTakenWithoutWaitingAndTheEndIsLeftForRecv) {
  ClientWithRawPeer t;
  auto stream = platform::testing::run(t.io, t.client.open_stream(kService, "Watch", StreamKind::ServerStreaming));
  ASSERT_TRUE(stream) << stream.error().to_string();
  EXPECT_EQ(stream->recv_queued(), std::nullopt);  // nothing has arrived
  auto opened = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(opened);
  const std::uint32_t watch = opened->header.stream_id;
  for (const char* message : {"a", "b"}) {
    platform::testing::run(t.io, testing::write_raw(t.peer, watch, MessageType::Data, 0, message));
  }
  // The flags say that the peer closes its side and that this frame carries no message; an empty
  // payload alone could also be an empty message.
  platform::testing::run(t.io,
                         testing::write_raw(t.peer, watch, MessageType::Data, kFlagRemoteClosed | kFlagNoData, ""));

  // A unary reply written after them: once it is in, so are they.
  std::optional<TtrpcResult<std::string>> reply;
  async::spawn(t.io.get_executor(), async::CancellationToken(), "call",
               [&]() -> Awaitable<void> { reply = co_await t.client.call(kService, "Echo", ""); });
  auto call = platform::testing::run(t.io, read_frame(t.peer));
  ASSERT_TRUE(call);
  platform::testing::run(t.io, testing::write_raw(t.peer, call->header.stream_id, MessageType::Response, 0,
                                                  encode_response(Status(), "echo")));
  // Frames are read in the order they were written, so when this reply has arrived, "a", "b" and
  // the end are queued on the watch.
  while (!reply && t.io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(reply && *reply);

  EXPECT_EQ(stream->recv_queued(), std::optional<std::string>("a"));
  EXPECT_EQ(stream->recv_queued(), std::optional<std::string>("b"));
  // The end is now at the front of the queue. It is not a message, so this call leaves it there
  // and returns nothing, just as it does for an empty queue.
  EXPECT_EQ(stream->recv_queued(), std::nullopt);
  // Only recv() tells the two apart: it succeeds without a message, which means the end.
  auto end = platform::testing::run(t.io, stream->recv());
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_EQ(stream->recv_queued(), std::nullopt);
}

TEST(Client, PeerDisconnectEndsEveryWaiter) {
  asio::io_context io;
  Socket client_end(io);
  // Held by pointer so that the test can close this end in the middle by destroying it.
  auto peer = std::make_unique<Socket>(io);
  asio::local::connect_pair(client_end, *peer);
  Client client(std::move(client_end));

  std::vector<std::string> outcomes;
  // Three streams and the call below make the four outcomes expected later. They all run on one
  // thread, so `outcomes` needs no lock.
  for (int i = 0; i < 3; ++i) {
    async::spawn(io.get_executor(), async::CancellationToken(), "stream", [&]() -> Awaitable<void> {
      auto stream = co_await client.open_stream(kService, "Watch", StreamKind::ServerStreaming);
      if (!stream) co_return outcomes.push_back("open: " + stream.error().to_string());
      auto seen = co_await drain(*stream);
      // The last entry that drain() collects is the stream's outcome, here the connection's error.
      outcomes.push_back(seen.back());
    });
  }
  async::spawn(io.get_executor(), async::CancellationToken(), "call", [&]() -> Awaitable<void> {
    auto reply = co_await client.call(kService, "Echo", "");
    outcomes.push_back(reply ? "answered" : reply.error().to_string());
  });
  platform::testing::drain(io);
  // Nobody may have finished yet, or the outcomes would not come from the disconnect.
  EXPECT_TRUE(outcomes.empty());
  peer.reset();  // the server goes away mid-stream
  platform::testing::run(io, async::real_clock().sleep(0ms));
  // Stops at four outcomes, or after 5 seconds in which nothing ran, so a forgotten waiter fails
  // the count below instead of hanging the test.
  while (outcomes.size() < 4 && io.run_one_for(5s) > 0) {
  }
  // Every waiter gets the connection's error (a reset or an end of file,
  // depending on what was still unread when the peer went).
  ASSERT_EQ(outcomes.size(), 4u);
  // Comparing with the first outcome checks that all waiters got the same error, whichever of the
  // two it was.
  EXPECT_EQ(outcomes, std::vector<std::string>(4, outcomes[0]));
  EXPECT_TRUE(outcomes[0] == "eof" || outcomes[0].starts_with("Connection reset by peer")) << outcomes[0];
  EXPECT_TRUE(client.closed());
  // A call made after the disconnect must fail as well, and with the same error as the earlier
  // waiters, instead of waiting for an answer that cannot come.
  auto after = platform::testing::run(io, client.call(kService, "Echo", ""));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), outcomes[0]);
}

}  // namespace
}  // namespace kelvo::platform::ttrpc
