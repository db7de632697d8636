#include "platform/http/client.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/detail/happy_eyeballs.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using ::testing::Not;

struct Body {
  unsigned status = 0;
  std::optional<std::uint64_t> exact_length;
  std::string url;
  std::vector<std::string> frames;
  std::string text;
};

// Sends `request` and reads the whole body.
Awaitable<Result<Body>> fetch(Client& client, Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Body body{response->status(), response->exact_length(), response->url(), {}, {}};
  for (;;) {
    auto frame = co_await response->next_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return body;
    body.text += **frame;
    body.frames.push_back(std::move(**frame));
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  Result<Body> get(Client& client, std::string url, std::vector<Header> headers = {}) {
    Request request("GET", std::move(url));
    request.headers = std::move(headers);
    return send_and_read(client, std::move(request));
  }

  Result<Body> send_and_read(Client& client, Request request) {
    return platform::testing::run(io, fetch(client, std::move(request)));
  }

  // Runs the io until `work` has finished, or until nothing is ready and
  // `sleepers` tasks wait on the clock: the moment to advance it.
  template <class T>
  void settle(std::size_t sleepers, std::future<T>& work) {
    settle(sleepers, [&] { return work.wait_for(0s) == std::future_status::ready; });
  }

  void settle(
      std::size_t sleepers, const std::function<bool()>& done = [] { return false; }) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      io.restart();
      const bool idle = io.poll() == 0;
      if (done() || (idle && clock.sleepers() >= sleepers)) return;
      if (std::chrono::steady_clock::now() > limit)
        throw std::runtime_error("the exchange never came to wait on the clock");
      io.run_one_for(10ms);
    }
  }

  // Pauses still running end with the servers; their tasks finish here.
  void TearDown() override {
    server_slot.reset();
    platform::testing::drain(io);
  }

  asio::io_context io;
  async::ManualClock clock;
  std::optional<LoopbackServer> server_slot{std::in_place, io, clock};
  LoopbackServer& server = *server_slot;
};

// A body larger than the socket takes at once is sent in parts, whole and in order.
TEST_F(HttpClientTest, ARequestBodyLargerThanTheSendBufferArrivesWhole) {
  Client client(clock);
  std::string body(std::size_t{8} << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  Request request("PUT", server.url("/big"));
  request.body = body;
  auto sent = send_and_read(client, std::move(request));
  ASSERT_TRUE(sent) << sent.error().to_string();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].body == body);
}

// How a body arrives decides whether its connection carries the next request.
struct BodyCase {
  std::string name;
  LoopbackServer::Reply reply;
  std::optional<std::uint64_t> exact_length;
  bool reused;

  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientBodies : public HttpClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(HttpClientBodies, ReadsTheBodyAndReusesOnlyAKeptAliveConnection) {
  Client client(clock);
  server.reply(GetParam().reply);
  auto first = get(client, server.url("/first"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->text, "hello world");
  EXPECT_EQ(first->exact_length, GetParam().exact_length);
  auto second = get(client, server.url("/second"));
  ASSERT_TRUE(second) << second.error().to_string();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].connection == received[0].connection, GetParam().reused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientBodies,
    ::testing::Values(BodyCase{"ContentLength", LoopbackServer::ok("hello world"), 11, true},
                      BodyCase{"ChunkedAcrossWrites",
                               LoopbackServer::Reply{{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
                                                      {"lo\r\n6\r\n world\r\n"},
                                                      {"0\r\n\r\n"}}},
                               std::nullopt, true},
                      BodyCase{"ConnectionClose",
                               LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                                                   "hello world",
                                                   true),
                               11, false},
                      BodyCase{"UntilClose", LoopbackServer::raw("HTTP/1.1 200 OK\r\n\r\nhello world", true),
                               std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// What happens between two requests decides whether the pooled connection
// carries the second.
struct PoolCase {
  std::string name;
  std::function<void(async::ManualClock&, const CapturedConnection&)> between;
  bool reused;

  friend void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientPool : public HttpClientTest, public ::testing::WithParamInterface<PoolCase> {};

TEST_P(HttpClientPool, ReusesOnlyAYoungUnpoisonedConnection) {
  Client client(clock);
  server.reply_always(LoopbackServer::ok("hello world"));
  std::optional<CapturedConnection> captured;
  Request first("GET", server.url("/first"));
  first.capture = [&](const CapturedConnection& connection) { captured = connection; };
  auto done = platform::testing::run(io, fetch(client, std::move(first)));
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(captured);
  GetParam().between(clock, *captured);
  ASSERT_TRUE(get(client, server.url("/second")));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].connection == received[0].connection, GetParam().reused);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientPool,
    ::testing::Values(PoolCase{"Kept", [](auto&, const auto&) {}, true},
                      PoolCase{"IdleJustUnderTheTimeout", [](auto& clock, const auto&) { clock.advance(89s); }, true},
                      PoolCase{"IdlePastTheTimeout", [](auto& clock, const auto&) { clock.advance(90s); }, false},
                      PoolCase{"Poisoned", [](auto&, const auto& connection) { connection.poison(); }, false}),
    [](const auto& info) { return info.param.name; });

// Two requests at once leave two connections to hand back; the cap decides
// how many the next two at once find idle, and so how many are ever opened.
struct IdleCapCase {
  std::string name;
  std::optional<std::size_t> cap;
  std::size_t connections;

  friend void PrintTo(const IdleCapCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientIdleCap : public HttpClientTest, public ::testing::WithParamInterface<IdleCapCase> {};

TEST_P(HttpClientIdleCap, KeepsNoMoreIdleConnectionsThanTheCap) {
  ClientSettings settings;
  settings.max_idle_per_origin = GetParam().cap;
  Client client(clock, settings);
  server.reply_always(LoopbackServer::ok("hello"));
  for (int round = 0; round < 2; ++round) {
    auto first = asio::co_spawn(io, fetch(client, Request("GET", server.url("/first"))), asio::use_future);
    auto second = asio::co_spawn(io, fetch(client, Request("GET", server.url("/second"))), asio::use_future);
    // Nothing waits on the clock: the io runs until both have ended.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (first.wait_for(0s) != std::future_status::ready || second.wait_for(0s) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the requests never ended";
      io.restart();
      io.run_one_for(10ms);
    }
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
  }
  EXPECT_EQ(server.connections(), GetParam().connections);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientIdleCap,
                         ::testing::Values(IdleCapCase{"Unlimited", std::nullopt, 2}, IdleCapCase{"One", 1, 3},
                                           IdleCapCase{"None", 0, 4}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, CaptureSeesTheDirectConnectionsAddresses) {
  Client client(clock);
  server.reply(LoopbackServer::ok("hello world"));
  std::optional<ConnectionInfo> info;
  Request request("GET", server.url("/"));
  request.capture = [&](const CapturedConnection& connection) { info = connection.info(); };
  ASSERT_TRUE(platform::testing::run(io, fetch(client, std::move(request))));
  ASSERT_TRUE(info && info->remote && info->local);
  EXPECT_FALSE(info->proxied);
  EXPECT_EQ(info->remote->address().to_string(), "127.0.0.1");
  EXPECT_EQ(info->remote->port(), server.port());
  EXPECT_EQ(info->local->address().to_string(), "127.0.0.1");
  EXPECT_NE(info->local->port(), server.port());
}

TEST_F(HttpClientTest, AResponseDroppedBeforeItsEndClosesTheConnection) {
  Client client(clock);
  server.reply(LoopbackServer::ok("unread"));
  {
    auto response = platform::testing::run(io, client.send(Request("GET", server.url("/a"))));
    ASSERT_TRUE(response) << response.error().to_string();
  }
  ASSERT_TRUE(get(client, server.url("/b")));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].connection, received[0].connection);
}

TEST_F(HttpClientTest, ABodyAlreadyReceivedIsTakenWithoutWaitingAndEndsTheExchange) {
  Client client(clock);
  server.reply(LoopbackServer::ok("here"));
  auto response = platform::testing::run(io, client.send(Request("GET", server.url("/a"))));
  ASSERT_TRUE(response) << response.error().to_string();
  auto frame = response->ready_frame();
  if (!frame) frame = platform::testing::run(io, response->next_frame());  // the body trailed the head
  ASSERT_TRUE(frame && *frame && **frame) << "no body";
  EXPECT_EQ(***frame, "here");
  const auto end = response->ready_frame();
  ASSERT_TRUE(end && *end);
  EXPECT_FALSE(**end);
  ASSERT_TRUE(get(client, server.url("/b")));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].connection, received[0].connection);
}

// An idle connection the peer wrote to or closed is not used again, also
// when the close comes with the response, before the connection is handed back.
struct IdleCase {
  std::string name;
  LoopbackServer::Reply reply;  // acts after the response, mostly 1 s later
  friend void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientIdleConnections : public HttpClientTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(HttpClientIdleConnections, AreDroppedWhenThePeerActedOnThem) {
  Client client(clock);
  server.reply(GetParam().reply);
  ASSERT_TRUE(get(client, server.url("/first")));
  clock.advance(1s);
  settle(0);
  auto second = get(client, server.url("/second"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->text, "ok");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].connection, received[0].connection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientIdleConnections,
    ::testing::Values(
        IdleCase{"UnaskedBytes", LoopbackServer::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1s},
                                                        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"}}}},
        IdleCase{"Closed", LoopbackServer::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1s}}, true}},
        IdleCase{"ClosedWithTheResponse", LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true)}),
    [](const auto& info) { return info.param.name; });

// The server ends the idle connection right before the next request, with
// no turn of the client's loop between: the request still goes out on a new one.
TEST_F(HttpClientTest, AConnectionClosedJustBeforeTheNextRequestIsNotUsed) {
  Client client(clock);
  ASSERT_TRUE(get(client, server.url("/first")));
  server.close_connections();
  auto second = get(client, server.url("/second"));
  ASSERT_TRUE(second) << second.error().to_string();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].connection, received[0].connection);
}

// A body that breaks its framing fails, and its connection is not reused.
struct BrokenBodyCase {
  std::string name;
  LoopbackServer::Reply reply;
  std::string error;

  friend void PrintTo(const BrokenBodyCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientBrokenBodies : public HttpClientTest, public ::testing::WithParamInterface<BrokenBodyCase> {};

TEST_P(HttpClientBrokenBodies, FailAndCloseTheConnection) {
  Client client(clock);
  server.reply(GetParam().reply);
  auto broken = get(client, server.url("/broken"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().to_string(), HasSubstr(GetParam().error));
  EXPECT_THAT(broken.error().to_string(), HasSubstr("GET " + server.url("/broken")));
  auto next = get(client, server.url("/next"));
  ASSERT_TRUE(next) << next.error().to_string();
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].connection, received[0].connection);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientBrokenBodies,
    ::testing::Values(
        BrokenBodyCase{"LongerThanAnnounced",
                       LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA"),
                       "5 bytes beyond the end of its body"},
        BrokenBodyCase{"ShorterThanAnnounced",
                       LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true),
                       "connection closed before the end of the response body"},
        BrokenBodyCase{"MalformedChunk",
                       LoopbackServer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"),
                       "malformed response"},
        BrokenBodyCase{"CloseMidChunk",
                       LoopbackServer::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nabc", true),
                       "connection closed before the end of the response body"},
        BrokenBodyCase{"CloseBeforeHead", LoopbackServer::raw("HTTP/1.1 200 O", true),
                       "connection closed before the response head"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, ASilentReadFailsAfterTheReadTimeoutAndEachReadRestartsIt) {
  ClientSettings settings;
  settings.read_timeout = 120s;
  Client client(clock, settings);
  // Every byte comes 100 s after the one before: slow, but never 120 s silent.
  LoopbackServer::Reply drip{{{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 100s}, {"a", 100s}, {"b", 100s}, {"c"}}};
  server.reply(drip);
  // Then a body that stops after its first byte.
  server.reply(LoopbackServer::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nx", 1000h}}});

  auto dripped = asio::co_spawn(io, fetch(client, Request("GET", server.url("/drip"))), asio::use_future);
  const auto start = clock.now();
  for (settle(2, dripped); dripped.wait_for(0s) != std::future_status::ready; settle(2, dripped)) clock.advance(100s);
  auto slow = dripped.get();
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_EQ(slow->text, "abc");
  EXPECT_EQ(clock.now() - start, 300s);

  auto stalled = asio::co_spawn(io, fetch(client, Request("GET", server.url("/stall"))), asio::use_future);
  settle(2, stalled);
  clock.advance(119s);
  settle(2, stalled);
  EXPECT_NE(stalled.wait_for(0s), std::future_status::ready);
  clock.advance(1s);
  settle(1, stalled);
  ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
  auto failed = stalled.get();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("read response: timed out after 120s without progress"));
}

TEST_F(HttpClientTest, WithoutAReadTimeoutASilentPeerIsWaitedFor) {
  ClientSettings settings;
  settings.read_timeout = kNoReadTimeout;
  Client client(clock, settings);
  server.reply(LoopbackServer::Reply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 1000h}, {"ok"}}});

  auto slow = asio::co_spawn(io, fetch(client, Request("GET", server.url("/slow"))), asio::use_future);
  settle(1, slow);
  EXPECT_EQ(clock.sleepers(), 1u);  // the peer's delay: the exchange arms no timer
  for (; slow.wait_for(0s) != std::future_status::ready; settle(1, slow)) clock.advance(1000h);
  auto answered = slow.get();
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(answered->text, "ok");
}

// Passes the time of another clock on, counting how often it is read.
class CountingClock final : public async::Clock {
 public:
  explicit CountingClock(async::Clock& inner) : inner_(&inner) {}

  async::TimePoint now() const override {
    ++reads;
    return inner_->now();
  }
  std::chrono::system_clock::time_point system_now() const override { return inner_->system_now(); }
  Awaitable<void> sleep_until(async::TimePoint deadline) override { return inner_->sleep_until(deadline); }
  Awaitable<bool> sleep_until_quietly(async::TimePoint deadline) override {
    return inner_->sleep_until_quietly(deadline);
  }

  mutable std::size_t reads = 0;

 private:
  async::Clock* inner_;
};

// Without a timeout the steps of a GET on a pooled connection need no time:
// only the pool reads the clock, once to age its idle connections as one is
// taken and once as it is handed back.
TEST_F(HttpClientTest, AnUntimedGetOnAPooledConnectionReadsTheClockOnlyForThePool) {
  CountingClock counting(clock);
  ClientSettings settings;
  settings.read_timeout = kNoReadTimeout;
  Client client(counting, settings);
  ASSERT_TRUE(get(client, server.url("/first")));
  counting.reads = 0;
  auto second = get(client, server.url("/second"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(counting.reads, 2u);
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].connection, received[0].connection);
}

TEST_F(HttpClientTest, ARequestFailsAtItsOverallTimeoutWhateverItsReads) {
  ClientSettings settings;
  settings.read_timeout = 120s;
  settings.overall_timeout = 300s;
  Client client(clock, settings);
  LoopbackServer::Reply drip{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10s}}};
  for (int i = 0; i < 100; ++i) drip.steps.push_back({"x", 10s});
  server.reply(drip);

  const auto start = clock.now();
  auto dripped = asio::co_spawn(io, fetch(client, Request("GET", server.url("/drip"))), asio::use_future);
  for (settle(2, dripped); dripped.wait_for(0s) != std::future_status::ready; settle(2, dripped)) clock.advance(10s);
  auto failed = dripped.get();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("the request took longer than its timeout of 300s"));
  EXPECT_EQ(clock.now() - start, 300s);
}

TEST_F(HttpClientTest, ABodyTimeoutSetAfterTheHeadBoundsTheRestOfTheBody) {
  ClientSettings settings;
  settings.read_timeout = 120s;
  Client client(clock, settings);
  LoopbackServer::Reply drip{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 10s}}};
  for (int i = 0; i < 100; ++i) drip.steps.push_back({"x", 10s});
  server.reply(drip);

  auto response = platform::testing::run(io, client.send(Request("GET", server.url("/drip"))));
  ASSERT_TRUE(response) << response.error().to_string();
  response->set_body_timeout(45s);
  const auto start = clock.now();
  auto read = [&]() -> Awaitable<Result<std::string>> {
    std::string body;
    for (;;) {
      auto frame = co_await response->next_frame();
      if (!frame) co_return std::unexpected(std::move(frame.error()));
      if (!*frame) co_return body;
      body += **frame;
    }
  };
  auto reading = asio::co_spawn(io, read(), asio::use_future);
  for (settle(2, reading); reading.wait_for(0s) != std::future_status::ready; settle(2, reading)) clock.advance(5s);
  auto failed = reading.get();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("the response body took longer than its timeout of 45s"));
  EXPECT_EQ(clock.now() - start, 45s);
}

// A redirect keeps the credentials only on the origin that was given them.
struct RedirectCase {
  std::string name;
  std::string target_host;  // where the redirect points
  bool other_port;
  bool keeps_authorization;

  friend void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientRedirects : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpClientRedirects, DropAuthorizationOnAnotherOrigin) {
  LoopbackServer other(io, clock, GetParam().target_host);
  const std::string location =
      GetParam().target_host == "127.0.0.1" && !GetParam().other_port ? "/moved?x=1" : other.url("/moved?x=1");
  server.reply(LoopbackServer::raw("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"));
  Client client(clock);
  auto done = get(client, server.url("/start"), {{"Authorization", "Bearer secret"}, {"X-Kept", "1"}});
  ASSERT_TRUE(done) << done.error().to_string();
  const auto& answered = location.starts_with("/") ? server : other;
  const auto received = answered.received();
  ASSERT_FALSE(received.empty());
  const auto& moved = received.back();
  EXPECT_EQ(moved.target, "/moved?x=1");
  EXPECT_EQ(find_header(moved.headers, "X-Kept"), "1");
  EXPECT_EQ(find_header(moved.headers, "Authorization").has_value(), GetParam().keeps_authorization);
  EXPECT_THAT(done->url, HasSubstr("/moved?x=1"));
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientRedirects,
                         ::testing::Values(RedirectCase{"SameOrigin", "127.0.0.1", false, true},
                                           RedirectCase{"OtherPort", "127.0.0.1", true, false},
                                           RedirectCase{"OtherHost", "127.0.0.2", false, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, RedirectsStopAtTheLimit) {
  server.reply_always(LoopbackServer::raw("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"));
  Client client(clock);
  auto looped = get(client, server.url("/start"));
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().to_string(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.received().size(), 11u);
}

TEST_F(HttpClientTest, ARedirectTargetTheCheckRefusesIsNeverRequested) {
  LoopbackServer other(io, clock, "127.0.0.2");
  server.reply(LoopbackServer::raw("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + other.url("/x") +
                                   "\r\nContent-Length: 0\r\n\r\n"));
  ClientSettings settings;
  settings.target_check = [](const boost::urls::url_view& url) -> Result<void> {
    if (url.host() == "127.0.0.2") return std::unexpected(Error("host not allowed"));
    return {};
  };
  Client client(clock, settings);
  auto refused = get(client, server.url("/start"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("host not allowed"));
  // The listener's queue is in order: the probe is the first connection it ever got.
  Client unchecked(clock);
  ASSERT_TRUE(get(unchecked, other.url("/probe")));
  EXPECT_EQ(other.connections(), 1u);
  EXPECT_EQ(other.received().at(0).target, "/probe");
}

TEST_F(HttpClientTest, HttpsUrlsGoThroughTheBoundConnector) {
  Client client(clock, ClientSettings(), Connectors(tcp_connector(), tcp_connector()));
  auto answered = get(client, "https://127.0.0.1:" + std::to_string(server.port()) + "/v2/");
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_EQ(server.received().at(0).target, "/v2/");
  EXPECT_EQ(find_header(server.received().at(0).headers, "Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// A header value that could end the header early is refused before anything is sent.
class HttpClientHeaderValues : public HttpClientTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HttpClientHeaderValues, WithControlCharactersAreRefusedByName) {
  Client client(clock);
  const std::string value = "sekrit" + GetParam() + "more";
  auto refused = get(client, server.url("/a"), {{"X-Token", value}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), HasSubstr("header X-Token holds a control character"));
  EXPECT_THAT(refused.error().to_string(), Not(HasSubstr("sekrit")));
  ASSERT_TRUE(get(client, server.url("/probe")));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.received().at(0).target, "/probe");
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientHeaderValues,
                         ::testing::Values(std::string("\r\nX-Injected: 1"), std::string("\n"), std::string(1, '\0'),
                                           std::string("\x7f"), std::string("\x1b")));

// A request refused once a pooled connection was taken for it sends
// nothing on it and leaves it to the next request.
TEST_F(HttpClientTest, ARefusedRequestLeavesItsPooledConnectionToTheNext) {
  Client client(clock);
  ASSERT_TRUE(get(client, server.url("/first")));
  ASSERT_FALSE(get(client, server.url("/refused"), {{"X-Token", "a\nb"}}));
  ASSERT_TRUE(get(client, server.url("/second")));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].target, "/second");
  EXPECT_EQ(received[1].connection, received[0].connection);
}

TEST_F(HttpClientTest, ATabInAHeaderValueIsSent) {
  Client client(clock);
  ASSERT_TRUE(get(client, server.url("/a"), {{"X-Token", "a\tb"}}));
  EXPECT_EQ(find_header(server.received().at(0).headers, "X-Token"), "a\tb");
}

// A listener whose one backlog slot is taken: further connects hang.
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(io), filler(io) {
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(any.protocol());
    acceptor.bind(any);
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
};

TEST_F(HttpClientTest, TheConnectTimeoutBoundsAConnectThatHangs) {
  FullListener full(io);
  ClientSettings settings;
  settings.connect_timeout = 1s;
  Client client(clock, settings, Connectors(tcp_connector(clock), tcp_connector(clock)));
  auto hung = asio::co_spawn(
      io, fetch(client, Request("GET", fmt::format("http://127.0.0.1:{}/", full.acceptor.local_endpoint().port()))),
      asio::use_future);
  settle(1, hung);
  clock.advance(999ms);
  settle(1, hung);
  EXPECT_NE(hung.wait_for(0s), std::future_status::ready);
  clock.advance(1ms);
  settle(0, hung);
  ASSERT_EQ(hung.wait_for(0s), std::future_status::ready);
  auto failed = hung.get();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("connect timed out after 1s"));
}

// The second address family starts 300 ms after the first, or at once when
// the first has failed.
struct FallbackCase {
  std::string name;
  bool first_hangs;  // otherwise refused
  async::Duration until_connected;

  friend void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }
};

Awaitable<Result<asio::ip::tcp::endpoint>> connected_peer(async::Clock& clock,
                                                          std::vector<asio::ip::tcp::endpoint> endpoints) {
  auto socket = co_await detail::connect_first(clock, std::move(endpoints));
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return socket->remote_endpoint();
}

class HttpClientFamilyFallback : public HttpClientTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(HttpClientFamilyFallback, ConnectsThroughTheOtherFamily) {
  const FallbackCase& c = GetParam();
  FullListener full(io);
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto first = c.first_hangs ? full.acceptor.local_endpoint() : closed.local_endpoint();
  closed.close();
  asio::ip::tcp::acceptor v6(io, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 0));
  auto connecting = asio::co_spawn(io, connected_peer(clock, {first, v6.local_endpoint()}), asio::use_future);
  const auto start = clock.now();
  for (settle(1, connecting); connecting.wait_for(0s) != std::future_status::ready && clock.now() - start < 10s;
       settle(1, connecting)) {
    clock.advance(100ms);
  }
  ASSERT_EQ(connecting.wait_for(0s), std::future_status::ready);
  auto peer = connecting.get();
  ASSERT_TRUE(peer) << peer.error().to_string();
  EXPECT_EQ(peer->address().to_string(), "::1");
  EXPECT_EQ(clock.now() - start, c.until_connected);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpClientFamilyFallback,
                         ::testing::Values(FallbackCase{"FirstHangs", true, 300ms},
                                           FallbackCase{"FirstRefused", false, 0ms}),
                         [](const auto& info) { return info.param.name; });

// Each way an exchange fails has its kind, so callers can tell a timeout, a
// transport failure and a broken answer apart.
enum class Stall { No, Connecting, AfterSending };

struct FailureCase {
  std::string name;
  // The URL to request; may script the server or open listeners kept in `keep`.
  std::function<std::string(asio::io_context&, LoopbackServer&, std::vector<std::shared_ptr<void>>& keep)> peer;
  std::string method;
  FailureKind kind;
  std::string error;
  Stall stalls = Stall::No;  // then the test's clock moves past the 1 s timeouts

  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

Awaitable<std::optional<Failure>> failure_of(Client& client, Request request) {
  auto response = co_await client.exchange(std::move(request));
  if (response) co_return std::nullopt;
  co_return std::move(response.error());
}

class HttpClientFailures : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpClientFailures, CarryTheirKind) {
  const FailureCase& c = GetParam();
  ClientSettings settings;
  settings.read_timeout = 1s;
  settings.connect_timeout = 1s;
  Client client(clock, settings, Connectors(tcp_connector(clock), tcp_connector(clock)));
  std::vector<std::shared_ptr<void>> keep;
  auto failing = asio::co_spawn(io, failure_of(client, Request(c.method, c.peer(io, server, keep))), asio::use_future);
  if (c.stalls != Stall::No) {
    // Time moves only once the exchange waits where it stalls, never while it connects.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (c.stalls == Stall::AfterSending && server.received().empty() && std::chrono::steady_clock::now() < limit) {
      settle(1, [&] { return !server.received().empty(); });
    }
    settle(1, failing);
    clock.advance(1s);
  }
  // No sleeper count is ever this high: this waits for the end.
  settle(std::numeric_limits<std::size_t>::max(), failing);
  ASSERT_EQ(failing.wait_for(0s), std::future_status::ready);
  auto failure = failing.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, c.kind);
  EXPECT_THAT(failure->error.to_string(), HasSubstr(c.error));
}

std::string scripted(LoopbackServer& server, LoopbackServer::Reply reply) {
  server.reply(std::move(reply));
  return server.url("/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientFailures,
    ::testing::Values(FailureCase{"Silent",
                                  [](auto&, auto& server, auto&) {
                                    return scripted(server, LoopbackServer::Reply{{{"", 1000h}}});
                                  },
                                  "GET", FailureKind::Timeout, "read response: timed out after 1s without progress",
                                  Stall::AfterSending},
                      FailureCase{"BacklogFull",
                                  [](auto& io, auto&, auto& keep) {
                                    auto full = std::make_shared<FullListener>(io);
                                    keep.push_back(full);
                                    return fmt::format("http://127.0.0.1:{}/", full->acceptor.local_endpoint().port());
                                  },
                                  "GET", FailureKind::ConnectTimeout, "connect timed out after 1s", Stall::Connecting},
                      FailureCase{"Refused",
                                  [](auto& io, auto&, auto&) {
                                    asio::ip::tcp::acceptor closed(
                                        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                                    return fmt::format("http://127.0.0.1:{}/", closed.local_endpoint().port());
                                  },
                                  "GET", FailureKind::Connect, "Connection refused (os error 111)"},
                      FailureCase{"ClosedMidHead",
                                  [](auto&, auto& server, auto&) {
                                    return scripted(server, LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Le", true));
                                  },
                                  "GET", FailureKind::Incomplete, "connection closed before the response head"},
                      FailureCase{"StatusZero",
                                  [](auto&, auto& server, auto&) {
                                    return scripted(
                                        server, LoopbackServer::raw("HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n"));
                                  },
                                  "GET", FailureKind::Protocol, "status 0 outside 100 to 999"},
                      FailureCase{"ControlByteInHeader",
                                  [](auto&, auto& server, auto&) {
                                    return scripted(server,
                                                    LoopbackServer::raw("HTTP/1.1 200 OK\r\nX-A: a\x01b\r\n\r\n"));
                                  },
                                  "GET", FailureKind::Protocol, "malformed response"},
                      FailureCase{"MethodNotAToken", [](auto&, auto& server, auto&) { return server.url("/"); }, "GE T",
                                  FailureKind::Refused, "invalid method"}),
    [](const auto& info) { return info.param.name; });

// A streamed body that breaks its word fails the request as the body's fault.
struct StreamedFailureCase {
  std::string name;
  std::vector<std::string> pieces;
  std::optional<std::uint64_t> length;
  bool source_fails;
  std::string error;

  friend void PrintTo(const StreamedFailureCase& c, std::ostream* os) { *os << c.name; }
};

class HttpClientStreamedBodyFailures : public HttpClientTest,
                                       public ::testing::WithParamInterface<StreamedFailureCase> {};

TEST_P(HttpClientStreamedBodyFailures, FailAsTheBodysFault) {
  const StreamedFailureCase& c = GetParam();
  Client client(clock);
  auto pieces = std::make_shared<std::vector<std::string>>(c.pieces);
  Request request("PUT", server.url("/"));
  request.streamed_body =
      StreamedBody{[pieces, fails = c.source_fails]() -> Awaitable<Result<std::optional<std::string>>> {
                     if (pieces->empty()) {
                       if (fails) co_return std::unexpected(Error("the source broke"));
                       co_return std::nullopt;
                     }
                     std::string piece = pieces->front();
                     pieces->erase(pieces->begin());
                     co_return piece;
                   },
                   c.length};
  auto sent = platform::testing::run(io, client.exchange(std::move(request)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, FailureKind::RequestBody);
  EXPECT_THAT(sent.error().error.to_string(), HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpClientStreamedBodyFailures,
    ::testing::Values(
        StreamedFailureCase{"ShortOfItsLength", {"abc"}, 5, false, "falls short of its announced length of 5 bytes"},
        StreamedFailureCase{"LongerThanItsLength", {"abc", "def"}, 4, false, "exceeds its announced length of 4 bytes"},
        StreamedFailureCase{"SourceFails", {"abc"}, std::nullopt, true, "read request body: the source broke"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::platform::http
