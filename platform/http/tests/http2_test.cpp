#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/http/testing/scripted_http2_server.hpp"
#include "platform/http/tls.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::http2_goaway;
using testing::http2_rst_stream;
using testing::RecordingTlsConnector;
using testing::ScriptedHttp2Server;

const TlsClientConfig kH2Config{.provider = {}, .versions = {TlsVersion::Tls13}, .alpn = {"h2", "http/1.1"}};

struct Fetched {
  unsigned status = 0;
  std::string body;
  std::optional<std::uint64_t> exact_length;
  std::optional<ConnectionInfo> info;
};

Awaitable<std::expected<Fetched, Failure>> fetch_over(Client& client, Request request) {
  auto fetched = std::make_shared<Fetched>();
  request.capture = [fetched, also = std::move(request.capture)](const CapturedConnection& connection) {
    fetched->info = connection.info();
    if (also) also(connection);
  };
  auto response = co_await client.exchange(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  fetched->status = response->status();
  fetched->exact_length = response->exact_length();
  for (;;) {
    auto frame = co_await response->next_frame();
    if (!frame) co_return std::unexpected(Failure{FailureKind::Io, std::move(frame.error())});
    if (!*frame) co_return *fetched;
    fetched->body += **frame;
  }
}

// The seam answers a chosen ALPN over plain TCP, so nginx's cleartext
// HTTP/2 port stands in for an HTTPS server that chose "h2".
class Http2Client : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::start_nginx();
    ASSERT_TRUE(started) << started.error().to_string();
    nginx = std::move(*started);
    std::ofstream big(nginx->dir() / "www" / "big.bin", std::ios::binary);
    for (std::size_t i = 0; i < kBigSize; ++i) big.put(static_cast<char>((i * 7919) >> 5));
  }
  static void TearDownTestSuite() { nginx.reset(); }

  void TearDown() override {
    client.reset();
    platform::testing::drain(io);
  }

  Client& client_answering(std::string alpn) {
    tls = std::make_shared<RecordingTlsConnector>(std::move(alpn));
    client.emplace(clock, ClientSettings(),
                   Connectors(tcp_connector(), https_connector(tcp_connector(), tls, kH2Config)));
    return *client;
  }

  std::expected<Fetched, Failure> get(std::string url) {
    return platform::testing::run(io, fetch_over(*client, Request("GET", std::move(url))));
  }

  // `count` GETs of `url` at once, in request order.
  std::vector<std::expected<Fetched, Failure>> get_all(const std::string& url, std::size_t count) {
    std::vector<std::future<std::expected<Fetched, Failure>>> pending;
    for (std::size_t i = 0; i < count; ++i) {
      pending.push_back(asio::co_spawn(io, fetch_over(*client, Request("GET", url)), asio::use_future));
    }
    const auto limit = std::chrono::steady_clock::now() + 20s;
    std::vector<std::expected<Fetched, Failure>> results;
    for (auto& result : pending) {
      while (result.wait_for(0s) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the requests did not finish");
        io.run_one_for(10ms);
      }
      results.push_back(result.get());
    }
    return results;
  }

  static std::string nginx_url(std::size_t port_index, std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", nginx->port(port_index), path);
  }

  static constexpr std::size_t kBigSize = 1 << 20;
  static inline std::unique_ptr<testing::PeerProcess> nginx;
  asio::io_context io;
  async::ManualClock clock;
  std::shared_ptr<RecordingTlsConnector> tls;
  std::optional<Client> client;
};

TEST_F(Http2Client, ConcurrentRequestsShareOneConnection) {
  client_answering("h2");
  auto results = get_all(nginx_url(1, "/conn"), 16);
  std::set<std::string> connections;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().error.to_string();
    EXPECT_EQ(result->status, 200u);
    ASSERT_TRUE(result->info && result->info->alpn);
    EXPECT_EQ(*result->info->alpn, "h2");
    connections.insert(result->body.substr(0, result->body.find(' ')));
  }
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(tls->handshakes().size(), 1u);
}

TEST_F(Http2Client, Http11AnswerOnTheSameSeamSpeaksHttp11) {
  client_answering("http/1.1");
  auto results = get_all(nginx_url(0, "/conn"), 4);
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error().error.to_string();
    EXPECT_EQ(result->status, 200u);
    // nginx counts requests per connection: HTTP/1.1 carries one at a time.
    EXPECT_THAT(result->body, ::testing::EndsWith(" 1"));
  }
}

TEST_F(Http2Client, ALargeBodyArrivesByteForByte) {
  client_answering("h2");
  auto big = get(nginx_url(1, "/big.bin"));
  ASSERT_TRUE(big) << big.error().error.to_string();
  std::ifstream file(nginx->dir() / "www" / "big.bin", std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(big->exact_length, kBigSize);
  EXPECT_EQ(big->body.size(), kBigSize);
  EXPECT_TRUE(big->body == expected);
}

TEST_F(Http2Client, APoisonedConnectionIsReplaced) {
  client_answering("h2");
  Request first("GET", nginx_url(1, "/conn"));
  std::string first_connection;
  first.capture = [](const CapturedConnection& connection) { connection.poison(); };
  auto poisoned = platform::testing::run(io, fetch_over(*client, std::move(first)));
  ASSERT_TRUE(poisoned) << poisoned.error().error.to_string();
  auto next = get(nginx_url(1, "/conn"));
  ASSERT_TRUE(next) << next.error().error.to_string();
  EXPECT_NE(next->body.substr(0, next->body.find(' ')), poisoned->body.substr(0, poisoned->body.find(' ')));
  EXPECT_EQ(tls->handshakes().size(), 2u);
}

// A body handed over in 64 KiB pieces, with or without its length.
struct StreamedCase {
  std::string name;
  std::string alpn;
  std::size_t port_index;  // nginx's port that speaks `alpn`
  bool length_known;

  friend void PrintTo(const StreamedCase& c, std::ostream* os) { *os << c.name; }
};

class Http2StreamedBodies : public Http2Client, public ::testing::WithParamInterface<StreamedCase> {};

TEST_P(Http2StreamedBodies, ArriveByteForByte) {
  const StreamedCase& c = GetParam();
  client_answering(c.alpn);
  std::string content(kBigSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) >> 3);
  auto offset = std::make_shared<std::size_t>(0);
  Request put("PUT", nginx_url(c.port_index, fmt::format("/put/{}.bin", c.name)));
  put.streamed_body = StreamedBody{[&content, offset]() -> Awaitable<Result<std::optional<std::string>>> {
                                     if (*offset == content.size()) co_return std::nullopt;
                                     std::string piece = content.substr(*offset, 64 * 1024);
                                     *offset += piece.size();
                                     co_return piece;
                                   },
                                   c.length_known ? std::optional<std::uint64_t>(kBigSize) : std::nullopt};
  auto stored = platform::testing::run(io, fetch_over(*client, std::move(put)));
  ASSERT_TRUE(stored) << stored.error().error.to_string();
  EXPECT_EQ(stored->status, 201u);
  ASSERT_TRUE(stored->info && stored->info->alpn);
  EXPECT_EQ(*stored->info->alpn, c.alpn);
  auto back = get(nginx_url(c.port_index, fmt::format("/put/{}.bin", c.name)));
  ASSERT_TRUE(back) << back.error().error.to_string();
  EXPECT_EQ(back->body.size(), kBigSize);
  EXPECT_TRUE(back->body == content);
}

INSTANTIATE_TEST_SUITE_P(Cases, Http2StreamedBodies,
                         ::testing::Values(StreamedCase{"Http2WithLength", "h2", 1, true},
                                           StreamedCase{"Http2WithoutLength", "h2", 1, false},
                                           StreamedCase{"Http11WithLength", "http/1.1", 0, true},
                                           StreamedCase{"Http11Chunked", "http/1.1", 0, false}),
                         [](const auto& info) { return info.param.name; });

// How the server turns the first stream away decides the failure's kind.
struct RefusalCase {
  std::string name;
  std::string frames;  // after the server's SETTINGS
  FailureKind kind;
  std::string error;

  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Http2Refusals : public Http2Client, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Http2Refusals, SurfaceWithTheirCode) {
  client_answering("h2");
  ScriptedHttp2Server scripted(io, GetParam().frames);
  auto refused = get(fmt::format("https://127.0.0.1:{}/", scripted.port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GetParam().kind);
  EXPECT_THAT(refused.error().error.to_string(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2Refusals,
    ::testing::Values(RefusalCase{"RefusedStream", http2_rst_stream(1, 7), FailureKind::Io, "REFUSED_STREAM (7)"},
                      RefusalCase{"OtherReset", http2_rst_stream(1, 1), FailureKind::Protocol, "PROTOCOL_ERROR (1)"},
                      RefusalCase{"Goaway", http2_goaway(0, 0), FailureKind::Io, "GOAWAY NO_ERROR (0)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Http2Client, AConnectionThatSentGoawayTakesNoNewStream) {
  client_answering("h2");
  ScriptedHttp2Server scripted(io, http2_goaway(0, 0));
  const std::string url = fmt::format("https://127.0.0.1:{}/", scripted.port());
  ASSERT_FALSE(get(url));
  ASSERT_FALSE(get(url));
  EXPECT_EQ(scripted.connections(), 2u);
  EXPECT_EQ(tls->handshakes().size(), 2u);
}

// A peer that never opens its flow-control window holds a body beyond the
// first window back for good; the request's time limit still ends it, held
// in memory or streamed, and the stuck stream leaves the next request free
// to run into the same limit.
TEST_F(Http2Client, ABodyHeldBackByFlowControlEndsAtTheRequestTimeout) {
  client_answering("h2");
  ScriptedHttp2Server scripted(io, "");  // its SETTINGS, then never a WINDOW_UPDATE
  const std::string body(4 * 65535, 'x');
  for (const bool streamed : {false, true}) {
    Request post("POST", fmt::format("https://127.0.0.1:{}/", scripted.port()));
    post.overall_timeout = 1s;
    if (streamed) {
      auto sent = std::make_shared<bool>(false);
      post.streamed_body = StreamedBody{[&body, sent]() -> Awaitable<Result<std::optional<std::string>>> {
                                          if (*sent) co_return std::nullopt;
                                          *sent = true;
                                          co_return body;
                                        },
                                        body.size()};
    } else {
      post.body = body;
    }
    auto pending = asio::co_spawn(io, fetch_over(*client, std::move(post)), asio::use_future);
    const auto limit = std::chrono::steady_clock::now() + 20s;
    const auto run_until = [&](const std::function<bool()>& done) {
      while (!done()) {
        if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the request did not end");
        io.run_one_for(10ms);
      }
    };
    // Connected, and every handler run until all wait: the body on its window.
    run_until([&] { return scripted.connections() == 1; });
    while (io.poll() != 0) {
    }
    ASSERT_EQ(clock.sleepers(), 1u);  // the request's timer alone
    clock.advance(1s);
    run_until([&] { return pending.wait_for(0s) == std::future_status::ready; });
    auto ended = pending.get();
    ASSERT_FALSE(ended) << (streamed ? "streamed" : "in memory");
    EXPECT_EQ(ended.error().kind, FailureKind::Timeout);
    EXPECT_THAT(ended.error().error.to_string(), HasSubstr("the request took longer than its timeout of 1s"));
  }
  EXPECT_EQ(scripted.connections(), 1u);
}

}  // namespace
}  // namespace kelvo::platform::http
