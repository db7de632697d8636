/*
 * Tests how failed HTTP calls become connector errors. The parameterized test makes real calls
 * over loopback against a scripted peer, and steps a manual clock forward so that timeouts of one
 * second fire without waiting for them. A second test feeds every failure kind it lists straight
 * to the mapping, with no connection, and also checks which of them log a warning.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/http/testing/scripted_http2_server.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-async/timed_out_error.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-http-client/connector_errors.hpp"
#include "sdk/qiz-forgix-runtime-api/http_timeout_error.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::http_client {
namespace {

namespace asio = boost::asio;
namespace http = kelvo::platform::http;
using namespace std::chrono_literals;
using http::testing::LoopbackServer;
using kelvo::platform::Awaitable;
using ::testing::HasSubstr;

// What a failed call shows: its kind's debug form and its source's texts.
struct Shown {
  std::string kind;
  std::string source_display;
  std::string source_debug;
  bool timed_out_cause = false;
};

// Copies everything into strings, so the result can outlive the error. Texts are empty when the
// error has no source, and `timed_out_cause` looks one level deeper, at the source's own source.
Shown show(const runtime_api::ConnectorError& error) {
  const auto* source = error.source();
  return Shown{debug_text(error.kind()), source ? source->display() : "", source ? source->debug() : "",
               source && source->source() && source->source()->downcast<async::TimedOutError>()};
}

// Arguments are taken by value because the coroutine runs after the caller's temporaries are gone.
// Empty when the call succeeds, which the test treats as a failure.
Awaitable<std::optional<Shown>> failure_of(runtime_api::SharedHttpConnector connector, std::string method,
                                           std::string url) {
  runtime_api::HttpRequest request{
      std::move(method), runtime_api::Uri::parse(url).value(), {}, types::SdkBody::empty(), {}};
  auto response = co_await connector->call(std::move(request));
  if (response) co_return std::nullopt;
  co_return show(response.error());
}

// A listener whose one backlog slot is taken: further connects hang.
struct FullListener {
  explicit FullListener(asio::io_context& io) : acceptor(io), filler(io) {
    // Port 0 lets the system pick a free port, read back through local_endpoint().
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(any.protocol());
    acceptor.bind(any);
    acceptor.listen(0);
    // Completes although nobody accepts: the kernel finishes the connection and leaves it in the
    // queue, filling it. The socket is a member so that the slot stays taken.
    filler.connect(acceptor.local_endpoint());
  }
  asio::ip::tcp::acceptor acceptor;
  asio::ip::tcp::socket filler;
};

struct CallCase {
  // Also becomes the test's name through the generator at the end of the suite, so it must be
  // unique and made of letters, digits or underscores.
  std::string name;
  // Scripts the server (or opens a listener kept in `keep`) and gives the URL.
  std::function<std::string(asio::io_context&, LoopbackServer&, std::vector<std::shared_ptr<void>>& keep)> peer;
  std::string method;
  std::string kind;
  // A substring is enough for a match.
  std::string source;   // in the source's display or debug form
  bool stalls = false;  // the test's clock then passes the 1 s timeouts
  // Without a read timeout, which would also cover the connect.
  bool connect_timeout_only = false;
  // https through a TLS layer that agrees on HTTP/2 over the plain stream.
  bool h2 = false;

  friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class ForgixConnectorCall : public ::testing::TestWithParam<CallCase> {
 protected:
  // The server goes first, so that draining the io context runs what its teardown leaves queued
  // while the fixture's clock still exists. `server` must not be used after this.
  void TearDown() override {
    server_slot.reset();
    kelvo::platform::testing::drain(io);
  }

  runtime_api::SharedHttpConnector connector(bool connect_timeout_only, bool h2) {
    ConnectorBuilder builder;
    // Stands in for real TLS, so the scripted HTTP/2 server can speak in plain bytes behind an
    // https URL.
    if (h2) builder.tls = std::make_shared<http::testing::RecordingTlsConnector>("h2");
    builder.settings = {types::Duration::from_secs(1), types::Duration::from_secs(1)};
    if (connect_timeout_only) builder.settings.read_timeout.reset();
    // The builder gets only a pointer, so the connector relies on the fixture's clock outliving
    // it.
    builder.clock = &clock;
    return build_connector(builder, {}).value();
  }

  // Declared before the clock and the server, so it is destroyed after them; the server is
  // constructed from both.
  asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  std::optional<LoopbackServer> server_slot{std::in_place, io, clock};
  LoopbackServer& server = *server_slot;
};

TEST_P(ForgixConnectorCall, MapsEachFailureToItsKind) {
  const CallCase& c = GetParam();
  std::vector<std::shared_ptr<void>> keep;
  // The peer is set up while the arguments are evaluated, before the call runs, so the URL it
  // returns already has its port.
  auto failing = asio::co_spawn(
      io, failure_of(connector(c.connect_timeout_only, c.h2), c.method, c.peer(io, server, keep)), asio::use_future);
  const auto ready = [&] { return failing.wait_for(0s) == std::future_status::ready; };
  // Real time, unlike the manual clock: a call that hangs fails the test after 10 s instead of
  // blocking it.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // Time moves only once the call waits where it stalls: after the request
  // arrived, or in a connect that cannot finish.
  while (!ready() && std::chrono::steady_clock::now() < limit) {
    // An io context that ran out of work stays stopped, and without this the next run_one_for
    // would return at once.
    io.restart();
    io.run_one_for(10ms);
    const bool waiting = c.stalls && (!server.received().empty() || !keep.empty());
    // Advances only when a timer is already waiting and poll() found no handler to run. Moving the
    // clock earlier could let the second pass before the timeout is armed, and the call would then
    // wait on. One step of 1 s matches the connector's timeouts exactly.
    if (waiting && clock.sleepers() >= 1 && io.poll() == 0) clock.advance(1s);
  }
  // Checked before get(), which would block forever on a call that has not finished, as nothing
  // else runs the io context.
  ASSERT_TRUE(ready());
  const auto shown = failing.get();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, c.kind);
  // Joining both forms lets a case name either one, such as the debug name NonUtf8Header or a
  // display sentence.
  EXPECT_THAT(shown->source_display + " | " + shown->source_debug, HasSubstr(c.source));
  // Holds in both directions: timeouts must carry the timed-out cause, and other kinds must not.
  EXPECT_EQ(shown->timed_out_cause, c.kind == "Timeout");
  // Only the case with the method "GE T" gets here; its request must be refused before anything
  // reaches the server.
  if (c.method != "GET") {
    EXPECT_TRUE(server.received().empty());
  }
}

std::string scripted(LoopbackServer& server, LoopbackServer::Reply reply) {
  server.reply(std::move(reply));
  return server.url("/");
}

// An HTTP/2 server answering the first stream with `frames`, kept in `keep`.
std::string scripted_h2(asio::io_context& io, std::vector<std::shared_ptr<void>>& keep, std::string frames) {
  // Shared ownership through `keep` holds the server up until the test ends; here it would
  // otherwise be gone before the call connects.
  auto server = std::make_shared<http::testing::ScriptedHttp2Server>(io, std::move(frames));
  keep.push_back(server);
  return fmt::format("https://127.0.0.1:{}/", server->port());
}

INSTANTIATE_TEST_SUITE_P(
    , ForgixConnectorCall,
    ::testing::Values(
        CallCase{"SilentServer",
                 [](auto&, auto& server, auto&) {
                   // The 1000 h delay is far beyond the 1 s the clock is moved, so the read
                   // timeout comes first.
                   return scripted(server, LoopbackServer::Reply{{{"", 1000h}}});
                 },
                 "GET", "Timeout", "HTTP read timeout occurred after 1s", true},
        CallCase{"BacklogFull",
                 [](auto& io, auto&, auto& keep) {
                   auto full = std::make_shared<FullListener>(io);
                   // Nothing will arrive at the loopback server in this case, so this entry is
                   // what tells the loop that the call is waiting.
                   keep.push_back(full);
                   return fmt::format("http://127.0.0.1:{}/", full->acceptor.local_endpoint().port());
                 },
                 "GET", "Timeout", "HTTP connect timeout occurred after 1s", true, true},
        CallCase{"Refused",
                 [](auto& io, auto&, auto&) {
                   // Closed when the lambda returns, which leaves a port that was just free and
                   // has no listener, so the connect is refused.
                   asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
                   return fmt::format("http://127.0.0.1:{}/", closed.local_endpoint().port());
                 },
                 "GET", "Io", "Connection refused"},
        CallCase{"ClosedMidHead",
                 [](auto&, auto& server, auto&) {
                   // Breaks off inside a header name, so the head can't be complete when the
                   // connection ends.
                   return scripted(server, LoopbackServer::raw("HTTP/1.1 200 OK\r\nContent-Le", true));
                 },
                 "GET", "Other(Some(TransientError))", "connection closed before the response head"},
        CallCase{"StatusZero",
                 [](auto&, auto& server, auto&) {
                   // Well-formed as three digits but below 100, so it is the range check that
                   // refuses it.
                   return scripted(server, LoopbackServer::raw("HTTP/1.1 000 Zero\r\nContent-Length: 0\r\n\r\n"));
                 },
                 "GET", "Other(None)", "status 0 outside 100 to 999"},
        CallCase{"HeaderByteFF",
                 [](auto&, auto& server, auto&) {
                   // A lone 0xFF byte can't occur in UTF-8, while the rest of the head is valid,
                   // so the header value is the only cause of failure.
                   return scripted(server,
                                   LoopbackServer::raw("HTTP/1.1 200 OK\r\nX-A: a\xff\r\nContent-Length: 0\r\n\r\n"));
                 },
                 "GET", "Other(None)", "NonUtf8Header"},
        CallCase{"MethodNotAToken", [](auto&, auto& server, auto&) { return server.url("/"); }, "GE T", "User",
                 "InvalidMethod"},
        CallCase{"UnsupportedScheme",
                 [](auto&, auto& server, auto&) { return fmt::format("ftp://127.0.0.1:{}/", server.port()); }, "GET",
                 "User", "unsupported scheme ftp"},
        // The URL reaches the client parsed; a fragment is still no part of a request.
        CallCase{"UriWithFragment", [](auto&, auto& server, auto&) { return server.url("/#part"); }, "GET", "User",
                 "invalid URL"},
        CallCase{
            "Http2RefusedStream",
            [](auto& io, auto&, auto& keep) { return scripted_h2(io, keep, http::testing::http2_rst_stream(1, 7)); },
            "GET", "Io", "REFUSED_STREAM (7)", false, false, true},
        CallCase{"Http2Goaway",
                 [](auto& io, auto&, auto& keep) { return scripted_h2(io, keep, http::testing::http2_goaway(0, 0)); },
                 "GET", "Io", "GOAWAY", false, false, true}),
    [](const auto& info) { return info.param.name; });

// The kinds of the client's failures, as the orchestrator's retry decisions need them.
struct KindCase {
  http::FailureKind failure;
  std::string kind;
  // True only for the kind that falls through to Other without a transient mark.
  bool warns;
};

TEST(ForgixConnectorErrors, MapEveryClientFailure) {
  const std::vector<KindCase> cases = {
      {http::FailureKind::ConnectTimeout, "Timeout", false},
      {http::FailureKind::Timeout, "Timeout", false},
      {http::FailureKind::Refused, "User", false},
      {http::FailureKind::RequestBody, "User", false},
      {http::FailureKind::Connect, "Io", false},
      {http::FailureKind::Io, "Io", false},
      {http::FailureKind::Incomplete, "Other(Some(TransientError))", false},
      {http::FailureKind::Protocol, "Other(None)", true},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the line count covers that case's mapping alone.
    kelvo::platform::testing::LogCapture logs("warn");
    // All cases get the same 2 s connect timeout, which shows that only ConnectTimeout uses it:
    // the others keep "cause" as their source's text.
    const auto error = to_connector_error(http::Failure{c.failure, kelvo::platform::Error("cause")},
                                          types::Duration::from_secs(2), {});
    EXPECT_EQ(debug_text(error.kind()), c.kind);
    EXPECT_EQ(logs.lines().size(), c.warns ? 1u : 0u) << c.kind;
    // Fatal, because the next check dereferences the source.
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->display(),
              c.failure == http::FailureKind::ConnectTimeout ? "HTTP connect timeout occurred after 2s" : "cause");
  }
}

}  // namespace
}  // namespace qiz::forgix::http_client
