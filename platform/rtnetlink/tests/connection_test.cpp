/*
 * Drives the rtnetlink connection from two sides: against the kernel, in tests that first assert
 * the isolation flag, and against a scripted peer whose client end the connection adopts. Small
 * builders at the top make the link requests and replies the tests share. A test opens or adopts
 * one connection and then sends several requests over it, so anything an earlier request left
 * unread or running would spoil a later one. The scripted tests also read back what the peer
 * received, which checks the outgoing bytes as well as the outcome.
 */
#include "platform/rtnetlink/connection.hpp"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <unistd.h>

#include <optional>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/async/spawn.hpp"
#include "platform/rtnetlink/testing/scripted_peer.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::rtnetlink {
namespace {

namespace asio = boost::asio;
using testing::Answer;
using testing::ScriptedPeer;

// Initialised at namespace scope, so it is done before a test body runs. The kernel tests assert
// it before anything else because they add routes and change link flags.
const bool isolated = platform::testing::isolate_test_network();

// Asks for a link by name. The family header has to go in before the name, since netlink
// attributes follow that header. The default flags request no acknowledgement: the link message is
// itself the answer.
MessageBuilder get_link(std::string_view name, std::uint16_t flags = NLM_F_REQUEST) {
  MessageBuilder request(RTM_GETLINK, flags);
  request.put_header<ifinfomsg>();
  request.put_str(IFLA_IFNAME, name);
  return request;
}

// NLM_F_MULTI marks one part of a multipart answer, which in netlink runs on until NLMSG_DONE, so
// several of these can answer a single request.
MessageBuilder link_reply(int index) {
  MessageBuilder reply(RTM_NEWLINK, NLM_F_MULTI);
  reply.put_header<ifinfomsg>().ifi_index = index;
  return reply;
}

// A lookup, a dump, a failing lookup and an acknowledged change share one connection, so each must
// consume its whole answer for the next to succeed.
TEST(RtnetlinkKernel, LooksUpDumpsAndReportsTheKernelsErrno) {
  ASSERT_TRUE(isolated);
  asio::io_context io;
  auto connection = Connection::open(io.get_executor());
  ASSERT_TRUE(connection) << connection.error().to_string();

  auto lo = platform::testing::run(io, connection->request(get_link("lo")));
  ASSERT_TRUE(lo) << lo.error().to_string();
  ASSERT_EQ(lo->size(), 1u);
  // Loopback is the first device of a network namespace and has index 1 there.
  EXPECT_EQ(lo->front().family_header<ifinfomsg>()->ifi_index, 1);

  MessageBuilder dump(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  dump.put_header<ifinfomsg>();
  auto links = platform::testing::run(io, connection->request(dump));
  ASSERT_TRUE(links) << links.error().to_string();
  ASSERT_FALSE(links->empty());
  // The attributes start after the ifinfomsg, hence the offset. Only the first message is
  // searched, so the test relies on loopback leading the dump.
  const auto attributes = links->front().attributes(sizeof(ifinfomsg));
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(
      std::ranges::any_of(*attributes, [](const Attribute& a) { return a.type == IFLA_IFNAME && a.str() == "lo"; }));

  auto missing = platform::testing::run(io, connection->request(get_link("absent0")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENODEV);
  EXPECT_EQ(missing.error().to_string(), "No such device (os error 19)");

  // A change produces no message of its own, so NLM_F_ACK is needed to get an answer that ends the
  // exchange.
  MessageBuilder up(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK);
  auto& link = up.put_header<ifinfomsg>();
  link.ifi_index = 1;
  // ifi_change is the mask of flags to alter. With IFF_UP in both fields the kernel sets that one
  // bit and keeps the link's other flags.
  link.ifi_flags = link.ifi_change = IFF_UP;
  auto acknowledged = platform::testing::run(io, connection->execute(up));
  EXPECT_TRUE(acknowledged) << acknowledged.error().to_string();
}

// The family limits the dump to IPv4. No table is named, so the routes in table 200 come along
// with those of the other tables.
MessageBuilder ipv4_route_dump() {
  MessageBuilder dump(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  dump.put_header<rtmsg>().rtm_family = AF_INET;
  return dump;
}

// Three readers use the same connection in turn: one stops, one reads to the end, one fails. The
// request after each early end shows that the rest of the dump was cleared away.
TEST(RtnetlinkKernel, ADumpReachesItsReaderMessageByMessageAndAReaderThatEndsEarlyLeavesTheSocketFree) {
  ASSERT_TRUE(isolated);
  // Enough routes for a dump of several datagrams.
  constexpr std::size_t kRoutes = 3000;
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char batch_path[] = "/tmp/kelvo-rtnetlink-XXXXXX";
  const int fd = ::mkstemp(batch_path);
  ASSERT_GE(fd, 0);
  std::string batch;
  for (std::size_t i = 0; i < kRoutes; ++i) {
    // Quotient and remainder by 256 give each route its own address: i = 2999 becomes 10.9.11.183.
    batch += fmt::format("route add blackhole 10.9.{}.{}/32 table 200\n", i / 256, i % 256);
  }
  // A short write would lose routes and make the count below fail for the wrong reason.
  ASSERT_EQ(::write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  ::close(fd);
  // ip opens the file by its path, so the unlink has to wait until after this command.
  platform::testing::run_command({"ip", "-batch", batch_path});
  ::unlink(batch_path);

  asio::io_context io;
  auto connection = Connection::open(io.get_executor());
  ASSERT_TRUE(connection) << connection.error().to_string();
  // A dump left running on the socket would make the kernel refuse the next one (EBUSY).
  std::size_t seen = 0;
  auto first_only = [&](const Message&) -> Result<Visit> {
    ++seen;
    return Visit::Stop;
  };
  // Stopping counts as success, and one call out of thousands of possible ones shows that no
  // message is delivered after Stop.
  auto stopped = platform::testing::run(io, connection->dump(ipv4_route_dump(), first_only));
  EXPECT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(seen, 1u);

  std::size_t blackholes = 0;
  auto count = [&](const Message& message) -> Result<Visit> {
    // The namespace can hold other IPv4 routes, such as loopback's own, so the type is checked to
    // count just the 3000 added above.
    if (message.family_header<rtmsg>()->rtm_type == RTN_BLACKHOLE) ++blackholes;
    return Visit::Continue;
  };
  auto counted = platform::testing::run(io, connection->dump(ipv4_route_dump(), count));
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(blackholes, kRoutes);

  // The reader's own error must come back as the dump's result with its text unchanged, and the
  // link lookup after it must still work.
  auto refuse = [](const Message&) -> Result<Visit> { return std::unexpected(Error("reader refused")); };
  auto refused = platform::testing::run(io, connection->dump(ipv4_route_dump(), refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "reader refused");
  auto lo = platform::testing::run(io, connection->request(get_link("lo")));
  EXPECT_TRUE(lo) << lo.error().to_string();
}

TEST(RtnetlinkScriptedPeer, RepliesErrorsAndBrokenAnswersEndTheRequestAsTheyShould) {
  struct Case {
    const char* what;
    std::uint16_t flags;
    Answer answer;
    // A value means success with that many messages, and 0 is not the same as unset: a bare
    // acknowledgement succeeds with no messages. Unset means the request must fail with the text
    // in `error`.
    std::optional<std::size_t> replies;
    std::string error;
  };
  // The stale case wraps an error on purpose: taking the stale acknowledgement for the answer
  // would make the request succeed, so seeing EBUSY proves it was skipped.
  const Case cases[] = {
      {"ack", NLM_F_REQUEST | NLM_F_ACK, Answer::ack(), 0, ""},
      {"error", NLM_F_REQUEST | NLM_F_ACK, Answer::error(EEXIST), std::nullopt, "File exists (os error 17)"},
      {"dump", NLM_F_REQUEST | NLM_F_DUMP, Answer::replies({link_reply(1), link_reply(2), link_reply(3)}, true), 3, ""},
      {"stale ack skipped", NLM_F_REQUEST | NLM_F_ACK, Answer::stale_first(Answer::error(EBUSY)), std::nullopt,
       "Device or resource busy (os error 16)"},
      {"cut short", NLM_F_REQUEST | NLM_F_ACK, Answer::cut_short(), std::nullopt, "malformed rtnetlink reply"},
      {"oversized", NLM_F_REQUEST | NLM_F_ACK, Answer::oversized(), std::nullopt,
       "rtnetlink reply truncated (262144 bytes)"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh peer and connection, so a malformed answer cannot affect the case
    // after it.
    ScriptedPeer peer({c.answer});
    asio::io_context io;
    auto connection = Connection::adopt(io.get_executor(), peer.take_client_end());
    ASSERT_TRUE(connection);
    auto result = platform::testing::run(io, connection->request(get_link("tap0", c.flags)));
    if (c.replies) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().to_string();
      EXPECT_EQ(result->size(), *c.replies) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().to_string(), c.error) << c.what;
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    // Equality, not a bit test: the connection must send the caller's flags without adding any.
    EXPECT_EQ(requests[0].header.nlmsg_flags, c.flags) << c.what;
    ASSERT_EQ(requests[0].attributes.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].attributes[0].type, IFLA_IFNAME);
    EXPECT_EQ(requests[0].attributes[0].str(), "tap0");
  }
}

// The manual clock lets the test stand just before and exactly on the timeout without real
// waiting. The peer's second answer then checks that the connection survives it.
TEST(RtnetlinkScriptedPeer, SilenceEndsTheRequestAfterTheReplyTimeoutAndTheNextRequestStillWorks) {
  ScriptedPeer peer({Answer::silence(), Answer::stale_first(Answer::ack())});
  asio::io_context io;
  async::ManualClock clock;
  auto connection = Connection::adopt(io.get_executor(), peer.take_client_end(), clock);
  ASSERT_TRUE(connection);
  // The outer optional tells a pending request (empty) from a finished one; the inner result tells
  // success from failure.
  std::optional<Result<std::vector<Message>>> outcome;
  auto waiting = [&]() -> Awaitable<void> { outcome = co_await connection->request(get_link("tap0")); };
  // Spawned rather than run to completion, because the test has to move the clock while the
  // request is still waiting.
  async::spawn(io.get_executor(), async::CancellationToken(), "request", waiting);
  // Lets the request go out and start waiting before the clock moves; time advanced earlier would
  // not count towards its timeout.
  platform::testing::drain(io);
  // With the 10 s timeout this reaches 9999 ms, where the request must still be pending; the next
  // millisecond ends it.
  clock.advance(kReplyTimeout - std::chrono::milliseconds(1));
  platform::testing::drain(io);
  EXPECT_FALSE(outcome);
  clock.advance(std::chrono::milliseconds(1));
  platform::testing::drain(io);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().to_string(), "no rtnetlink reply within 10s");

  auto next = platform::testing::run(io, connection->execute(get_link("tap0", NLM_F_REQUEST | NLM_F_ACK)));
  EXPECT_TRUE(next);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Growing sequence numbers are what let a late answer to the timed-out request be told from the
  // answer to this one.
  EXPECT_GT(requests[1].header.nlmsg_seq, requests[0].header.nlmsg_seq);
}

}  // namespace
}  // namespace kelvo::platform::rtnetlink
