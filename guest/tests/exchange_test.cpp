/*
 * Runs exchange_token_at against a scripted loopback server, with client and server on one
 * io_context that the fixture turns by hand. The clock is manual, so the timeout case needs no
 * real waiting. One test goes through a table of replies and compares the credentials or the error
 * text; the other looks at the request that arrived and at what must not be sent.
 */
#include "guest/pod_identity_client/exchange.hpp"

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::guest::pod_identity_client {
namespace {

using platform::http::testing::LoopbackServer;

class YrsPodIdentity : public ::testing::Test {
 protected:
  // The exchange against the scripted agent, the clock moved on by `wait` once the agent stalls.
  platform::Result<WireResponse> exchange(const std::string& token, platform::async::Duration wait = {}) {
    // Empty until the coroutine has finished, which makes it the stop sign of the loop below as
    // well.
    std::optional<platform::Result<WireResponse>> result;
    // exchange() does not return before result is set, so the locals captured by reference are
    // still there when the coroutine writes to them.
    auto work = [&]() -> platform::Awaitable<void> {
      result = co_await exchange_token_at(clock_, agent_->url("/v1/credentials"), token);
    };
    platform::async::CancellationToken cancel;
    platform::async::spawn(io_.get_executor(), cancel, "exchange", std::move(work));
    // The clock may move only once both sleepers are registered: a deadline set after the jump
    // would count from the later time and not expire. With the default wait of zero the clock
    // stands still.
    if (wait.count() > 0) {
      while (clock_.sleepers() < 2) io_.run_one();  // the agent's pause and the client's deadline
      clock_.advance(wait);
    }
    while (!result) io_.run_one();
    return std::move(*result);
  }

  // The servers' tasks end once they have run after the servers went.
  ~YrsPodIdentity() override {
    // The agent goes while io_ is still alive, so that draining can run its tasks to their end.
    agent_.reset();
    platform::testing::drain(io_);
  }

  // The order matters: agent_ is built from io_ and clock_, and members are constructed as
  // declared.
  boost::asio::io_context io_;
  platform::async::ManualClock clock_;
  std::optional<LoopbackServer> agent_{std::in_place, io_, clock_};
};

// One string for both outcomes lets the table treat them alike: "a b c" is the key id, the secret
// and the token.
std::string text_of(const platform::Result<WireResponse>& result) {
  if (!result) return result.error().to_string();
  return fmt::format("{} {} {}", result->access_key_id, result->secret_access_key, result->token);
}

TEST_F(YrsPodIdentity, TheAgentsAnswers) {
  // The target of the redirect case. That it sees no connection at the end shows that the redirect
  // was not followed.
  LoopbackServer elsewhere(io_, clock_);
  // Spaces are enough, as 2097152 bytes pass the limit of 1048576 while the body is still being
  // read, before any JSON is parsed.
  const std::string two_mib(2 * 1024 * 1024, ' ');
  const std::string keys = R"("AccessKeyId":"a","SecretAccessKey":"b","Token":"c")";
  // In the Latin-1 case byte 0xE9 is read as U+00E9 and 0x80 as U+20AC, which shows that the
  // ISO-8859-1 label is decoded as windows-1252. The case that breaks off expects no text after
  // its status, though "half" was sent.
  const struct {
    const char* name;
    LoopbackServer::Reply reply;
    std::string result;
    platform::async::Duration wait{};
  } cases[] = {
      {"credentials", LoopbackServer::ok("{" + keys + "}"), "a b c"},
      {"a null expiration and more", LoopbackServer::ok(R"({"Expiration":null,"x":[1],)" + keys + "}"), "a b c"},
      {"an expiration", LoopbackServer::ok(R"({"Expiration":"2026-01-01T00:00:00Z",)" + keys + "}"), "a b c"},
      {"no token", LoopbackServer::ok(R"({"AccessKeyId":"a","SecretAccessKey":"b"})"),
       "parse pod identity agent response: missing field `Token`"},
      {"a number for the token", LoopbackServer::ok(R"({"AccessKeyId":"a","SecretAccessKey":"b","Token":1})"),
       "parse pod identity agent response: invalid type for field `Token`: expected a string"},
      {"a key id twice", LoopbackServer::ok(R"({"AccessKeyId":"x",)" + keys + "}"),
       "parse pod identity agent response: duplicate field `AccessKeyId`"},
      {"not JSON", LoopbackServer::ok("<html>"), "parse pod identity agent response: "},
      {"2 MiB", LoopbackServer::ok(two_mib), "read pod identity agent response body: body exceeds 1048576 bytes"},
      {"404", LoopbackServer::raw("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"),
       "pod identity agent returned 404 Not Found: not found"},
      {"404 in Latin-1",
       LoopbackServer::raw("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n"
                           "Content-Length: 6\r\n\r\ncaf\xe9 \x80"),
       "pod identity agent returned 404 Not Found: caf\u00e9 \u20ac"},
      {"500 breaking off", LoopbackServer::raw("HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\nhalf", true),
       "pod identity agent returned 500 Internal Server Error: "},
      {"599", LoopbackServer::raw("HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n"),
       "pod identity agent returned 599 <unknown status code>: "},
      {"a redirect", LoopbackServer::raw(fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\n"
                                                     "Content-Length: 0\r\n\r\n", elsewhere.url("/v1/credentials"))),
       "pod identity agent returned 307 Temporary Redirect: "},
      {"silence", LoopbackServer::Reply{{{"", std::chrono::hours(1)}}}, "call pod identity agent: ",
       kExchangeTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->reply(c.reply);
    const auto result = exchange("t", c.wait);
    const std::string got = text_of(result);
    // A result ending in ": " is a prefix, but for statuses, whose text ends there.
    if (c.result.ends_with(": ") && !c.result.starts_with("pod identity agent returned")) {
      // What follows the prefix is the wording of the JSON reader or the HTTP client, which this
      // test leaves open.
      EXPECT_TRUE(got.starts_with(c.result)) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
  }
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(YrsPodIdentity, TheTokenIsTheWholeAuthorizationAndNoProxyIsAsked) {
  // Both spellings of the variable lead here, so a client that heeded either one would show up as
  // a connection.
  LoopbackServer proxy(io_, clock_);
  ::setenv("HTTP_PROXY", proxy.url("").c_str(), 1);
  ::setenv("http_proxy", proxy.url("").c_str(), 1);
  agent_->reply_always(LoopbackServer::ok(R"({"AccessKeyId":"a","SecretAccessKey":"b","Token":"c"})"));
  // The space in front and the newline behind must be missing from the header checked below, and
  // no scheme word may stand before the token.
  EXPECT_EQ(text_of(exchange(" header.payload.signature\n")), "a b c");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_EQ(proxy.connections(), 0u);
  const auto received = agent_->received();
  // Stops the test on a mismatch, as the checks below index the first request.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/v1/credentials");
  EXPECT_EQ(platform::http::find_header(received[0].headers, "authorization"), "header.payload.signature");

  // A control character makes the request invalid; nothing is sent and the token is not repeated.
  const auto refused = exchange("secret\x01token");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("call pod identity agent: ")) << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find("secret"), std::string::npos);
  // Still the one request of the first exchange, so the refusal came before anything reached the
  // agent.
  EXPECT_EQ(agent_->received().size(), 1u);
}

}  // namespace
}  // namespace kelvo::guest::pod_identity_client
