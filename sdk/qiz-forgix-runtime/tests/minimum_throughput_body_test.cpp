/*
 * Downloads a body over a loopback HTTP server through a MinimumThroughputBody and checks when a
 * stalled or slow transfer fails, what is logged, and that a reader who stops polling is not
 * blamed. Download owns the server, the connector call and the wrapped body, all on one io_context
 * and one ManualClock, so simulated time moves only when step advances it. The first test reads
 * the body in a coroutine while it steps the clock; the second polls by hand. The body and server
 * have to be torn down while the io_context can still run their handlers.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-runtime/client/http/body/minimum_throughput/minimum_throughput_body.hpp"
#include "sdk/qiz-forgix-runtime/tests/orchestrator_fixture.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::runtime::client::http::body::minimum_throughput {
namespace {

using namespace std::chrono_literals;
using LoopbackServer = kelvo::platform::http::testing::LoopbackServer;
using Collected = std::expected<kelvo::platform::bytes::Bytes, types::BoxError>;
using orchestrator::testing::Started;

// Ten bytes are announced, so a body ends normally once ten have arrived, whether as ten single
// letters or as one block.
constexpr const char* kHead = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";

// A response from `server` whose body is under the minimum-throughput check,
// all on `clock`.
struct Download {
  // Declared before the server and the body, which both work on these two, so that they are
  // destroyed after them.
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  std::optional<LoopbackServer> server{std::in_place, io, clock};
  types::SdkBody body = types::SdkBody::empty();

  // Runs the request to the point where the response is available, then wraps its still unread
  // body. The body's sleep and time source use the server's clock, so pauses and throughput are
  // measured on one time line.
  explicit Download(std::vector<LoopbackServer::Step> steps) {
    server->reply(LoopbackServer::Reply{std::move(steps), false});
    http_client::ConnectorBuilder builder;
    builder.clock = &clock;
    builder.proxy = http_client::ProxyConfig{http_client::ProxyConfig::Disabled{}};
    const auto connector = http_client::build_connector(builder, {}).value();
    runtime_api::HttpRequest request{"GET", *runtime_api::Uri::parse(server->url("/")), {}, types::SdkBody::empty(), {}};
    auto response = kelvo::platform::testing::run(io, connector->call(std::move(request)));
    EXPECT_TRUE(response);
    body = types::SdkBody::from_stream(
        std::make_unique<MinimumThroughputBody>(response->body.take(), MinimumThroughputBodyOptions{},
                                                async::SharedAsyncSleep::make<async::RuntimeSleep>(clock),
                                                async::SharedTimeSource::make<async::SystemTimeSource>(clock),
                                                io.get_executor(), kelvo::platform::log::Span()));
  }

  // The body's timers and the server's pauses end once their cancellation has run.
  ~Download() {
    // Both are destroyed before the drains, while io and clock still exist for the handlers that
    // their cancellation leaves behind.
    body = types::SdkBody::empty();
    server.reset();
    for (int i = 0; i < 3; ++i) kelvo::platform::testing::drain(io);
  }

  void step(std::chrono::milliseconds by) {
    clock.advance(by);
    // Repeated drains give work that an earlier drain set off, such as the arrival of bytes the
    // server has just written, a chance to run before the clock moves again.
    for (int i = 0; i < 3; ++i) kelvo::platform::testing::drain(io);
  }
};

struct Case {
  const char* name;
  // Each step sends its text and then pauses, so {kHead, 2s} followed by the digits delivers them
  // at 2 s.
  std::vector<LoopbackServer::Step> steps;
  // When the read ends, within one 100 ms bin, and with what.
  std::chrono::milliseconds ends_by;
  // Empty when the read has to succeed with all ten bytes.
  std::optional<std::string> error;
  std::vector<std::string> logged;
};

TEST(ForgixStalledStreamDownload, ABodyThatStopsFailsAfterTheGracePeriodAndOnlyThen) {
  const Case cases[] = {
      {"head_then_nothing",
       {{kHead, std::chrono::hours(1)}},
       6000ms,
       "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed",
       {"entering minimum throughput grace period"}},
      {"trickle_at_one_byte_per_second",
       {{std::string(kHead) + "a", 1s}, {"a", 1s}, {"a", 1s}, {"a", 1s}, {"a", 1s}, {"a", 1s}, {"a", 1s}, {"a", 1s},
        {"a", 1s}, {"a", 0s}},
       9100ms,
       std::nullopt,
       {}},
      {"data_during_the_grace_period", {{kHead, 2s}, {"0123456789", 0s}}, 2100ms, std::nullopt,
       {"entering minimum throughput grace period", "throughput recovered; exiting grace period"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo::platform::testing::LogCapture logs("debug");
    Download download(c.steps);
    Started<Collected> read(download.io, types::collect_body(download.body.take()));
    auto elapsed = 0ms;
    // Stops 200 ms short of the deadline with the read still pending, then allows three more
    // steps. For 6000 ms that is 58 steps to 5800 ms, and the end has to come by 6100 ms.
    while (!read.done() && elapsed < c.ends_by - 200ms) {
      download.step(100ms);
      elapsed += 100ms;
    }
    ASSERT_FALSE(read.done()) << "ended early, at " << elapsed.count() << " ms";
    for (int i = 0; i < 3 && !read.done(); ++i) download.step(100ms);
    ASSERT_TRUE(read.done());
    Collected result = read.get();
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error()->display(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error()->display();
      EXPECT_EQ(result->size(), 10u);
    }
    for (const auto& text : c.logged) EXPECT_TRUE(logs.contains(text)) << text;
  }
}

TEST(ForgixStalledStreamDownload, AUserWhoStopsReadingIsNeverFailed) {
  kelvo::platform::testing::LogCapture logs("debug");
  Download download({{kHead, std::chrono::hours(1)}});
  // Waking does nothing, so no poll follows by itself and the minute below passes without a
  // reader.
  const types::Waker waker = [] {};
  EXPECT_TRUE(download.body.poll_frame(waker).is_pending());
  download.step(60s);
  const auto frame = download.body.poll_frame(waker);
  // Pending rather than an error: no bytes came for a minute, but nobody was asking for them.
  EXPECT_TRUE(frame.is_pending());
  EXPECT_TRUE(logs.contains("the user has stalled; this will not become a minimum throughput violation"));
  EXPECT_FALSE(logs.contains("entering minimum throughput grace period"));
}

}  // namespace
}  // namespace qiz::forgix::runtime::client::http::body::minimum_throughput
