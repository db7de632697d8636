/*
 * Drives the SDK's HTTP connector end to end against local peers: nginx in plain text, gnutls-serv
 * and lighttpd over TLS, and bare sockets that hang up. A request passes through the coroutine
 * get(), which turns the response into an Answer or an error text, while run() drives an
 * io_context until that request is over. Peer processes start once per suite and are shared by its
 * tests, whereas clients and their pools are built anew in each test, so connection and handshake
 * counts start fresh. Results are judged from outside the connector: by what the peer answers, the
 * captured connection addresses, the recorded handshakes and the log lines.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/async/blocking_pool.hpp"
#include "platform/async/clock.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/http/testing/test_pki.hpp"
#include "platform/testing/host_tree.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/run.hpp"
#include "platform/tls/default_provider/default_provider.hpp"
#include "platform/tls/testing/scripted_server.hpp"
#include "sdk/qiz-forgix-http-client/adapter.hpp"
#include "sdk/qiz-forgix-http-client/connect_service.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-http-client/default_http_client.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-runtime-api/runtime_components_builder.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::http_client {
namespace {

namespace http = kelvo::platform::http;
using namespace std::chrono_literals;
using kelvo::platform::Awaitable;
using runtime_api::CaptureForgixConnection;
using runtime_api::client::http::telemetry::CaptureHttpAttemptTelemetry;
using ::testing::MatchesRegex;

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  std::size_t frames = 0;
};

// Both ways to fail end up as text, so tests can match on substrings: a failed call gives the
// debug text, a body that breaks off gives its display text. The status is not judged here; a test
// that cares must check it. The adapter is held by reference across the suspensions and has to
// outlive the coroutine, while the URL and extensions live in its frame. A URL that does not parse
// throws from value().
Awaitable<std::expected<Answer, std::string>> get(const runtime_api::HttpConnector& adapter, std::string url,
                                                  runtime_api::Extensions extensions) {
  runtime_api::HttpRequest request{
      "GET", runtime_api::Uri::parse(url).value(), {}, types::SdkBody::empty(), std::move(extensions)};
  auto response = co_await adapter.call(std::move(request));
  if (!response) co_return std::unexpected(debug_text(response.error()));
  Answer answer{response->status, {}, 0};
  auto body = co_await types::collect_body(std::move(response->body));
  if (!body) co_return std::unexpected((*body.error()).display());
  answer.body = body->to_string();
  co_return answer;
}

// Each reading is 100 ms later than the one before, growing: 0, 100, 300, 600 ms ...
class SteppingTimeSource final : public async::TimeSource {
 public:
  std::string debug() const override { return "SteppingTimeSource"; }
  types::SystemTime now() const override {
    const auto step = calls_.fetch_add(1);
    // The sum of 0 to step, times 100, so that the gaps between readings are 100, 200, 300 ms and
    // so on. Since no two gaps are equal, a measured duration tells which pair of readings it came
    // from.
    const auto millis = 100 * step * (step + 1) / 2;
    // Splits the milliseconds into whole seconds and nanoseconds: at step 5 millis is 1500, which
    // adds 1 second and leaves 500'000'000 ns.
    return types::SystemTime{1'700'000'000 + millis / 1000, static_cast<std::uint32_t>(millis % 1000 * 1'000'000)};
  }

 private:
  // Mutable because now() is const yet moves the source on; atomic so that two callers never get
  // the same step.
  mutable std::atomic<std::int64_t> calls_{0};
};

class ForgixConnector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = http::testing::start_nginx();
    ASSERT_TRUE(started) << started.error().to_string();
    nginx = std::move(*started);
    std::ofstream big(nginx->dir() / "www" / "big.bin", std::ios::binary);
    // Neighbouring bytes differ: i = 0 gives 0, i = 1 gives 7919 >> 5 = 247, and i = 2 gives 494,
    // cut to 238. The tests compute the same formula again, so it must stay equal here and there.
    // The stream is flushed and closed when the function returns, before the first test asks for
    // the file.
    for (std::size_t i = 0; i < kBigSize; ++i) big.put(static_cast<char>((i * 7919) >> 5));
  }
  static void TearDownTestSuite() { nginx.reset(); }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", nginx->port(), path); }

  // Successive calls in one test go through the same adapter and so the same connection pool; the
  // reuse tests depend on that.
  std::expected<Answer, std::string> fetch(std::string_view path, runtime_api::Extensions extensions = {}) {
    return kelvo::platform::testing::run(io, get(adapter, url(path), std::move(extensions)));
  }

  static constexpr std::size_t kBigSize = 1 << 20;
  static inline std::unique_ptr<http::testing::PeerProcess> nginx;
  // Members are destroyed in reverse order, so the adapter goes before the clock and the
  // io_context it works with. Keep it declared last.
  boost::asio::io_context io;
  // Time for the pool stands still unless a test advances this clock, so an idle connection does
  // not expire because a test runs slowly.
  kelvo::platform::async::ManualClock clock;
  // The client gets the manual clock, while the adapter's own time source is the stepping one:
  // idle expiry and the measured acquire time are thus controlled separately.
  Adapter adapter{Adapter::Parts{
      std::make_shared<http::Client>(clock, http::ClientSettings(),
                                     http::Connectors(http::tcp_connector(clock), http::tls_connector())),
      nullptr, std::nullopt, std::nullopt, async::SharedAsyncSleep::make<async::RuntimeSleep>(clock),
      async::SharedTimeSource::make<SteppingTimeSource>()}};
};

// The body of /conn is the connection's number, a space, and how many requests that connection has
// carried. Two requests on one connection give, say, "7 1" and "7 2"; a new connection would start
// again at 1 under another number.
TEST_F(ForgixConnector, KeepsTheConnectionAliveBetweenRequests) {
  const auto first = fetch("/conn");
  const auto second = fetch("/conn");
  ASSERT_TRUE(first && second);
  const auto number = first->body.substr(0, first->body.find(' '));
  EXPECT_EQ(first->body, number + " 1");
  EXPECT_EQ(second->body, number + " 2");
}

TEST_F(ForgixConnector, APoisonedConnectionIsNotReused) {
  CaptureForgixConnection capture;
  runtime_api::Extensions extensions;
  // The handle kept here and the one put in the extensions refer to the same capture, so the
  // request fills in what capture.get() reads afterwards.
  extensions.insert(capture);
  const auto first = fetch("/conn", std::move(extensions));
  ASSERT_TRUE(first);
  auto metadata = capture.get({});
  ASSERT_TRUE(metadata);
  // By now the first answer has been read to its end and the connection could be reused; poisoning
  // has to keep the next request off it.
  metadata->poison({});
  const auto second = fetch("/conn");
  ASSERT_TRUE(second);
  // A count of 1 shows a fresh connection, and the differing number below confirms it is not the
  // first one.
  EXPECT_THAT(second->body, MatchesRegex("[0-9]+ 1"));
  EXPECT_NE(second->body.substr(0, second->body.find(' ')), first->body.substr(0, first->body.find(' ')));
}

TEST_F(ForgixConnector, PoisoningAConnectionAlreadyClosedOnlyTraces) {
  CaptureForgixConnection capture;
  runtime_api::Extensions extensions;
  extensions.insert(capture);
  ASSERT_TRUE(fetch("/conn", std::move(extensions)));
  auto metadata = capture.get({});
  ASSERT_TRUE(metadata);
  metadata->poison({});
  // The pool closes the poisoned connection instead of handing it out.
  ASSERT_TRUE(fetch("/conn"));
  // Capturing starts only after the second request, so the line looked for can come only from the
  // second poison(), when the connection is already gone.
  kelvo::platform::testing::LogCapture logs("trace");
  metadata->poison({});
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
    return line.target == "qiz_forgix_http_client::client::http" && line.message == "no connection existed to poison";
  }));
}

TEST_F(ForgixConnector, AConnectionIdleFor90SecondsIsNotReused) {
  const auto first = fetch("/conn");
  // Moves the manual clock without any waiting. The first connection went idle at the old time, so
  // at the next request it has been idle for the full 90 seconds.
  clock.advance(90s);
  const auto second = fetch("/conn");
  ASSERT_TRUE(first && second);
  EXPECT_THAT(second->body, MatchesRegex("[0-9]+ 1"));
  // Both bodies end in " 1", so comparing them whole comes down to comparing the connection
  // numbers.
  EXPECT_NE(second->body, first->body);
}

TEST_F(ForgixConnector, ALargeBodyArrivesWhole) {
  const auto big = fetch("/big.bin");
  ASSERT_TRUE(big) << big.error();
  // Must come before the loop, which indexes the body up to kBigSize. The fatal assertion inside
  // the loop stops at the first wrong byte instead of reporting each one.
  ASSERT_EQ(big->body.size(), kBigSize);
  for (std::size_t i = 0; i < kBigSize; ++i) {
    ASSERT_EQ(big->body[i], static_cast<char>((i * 7919) >> 5)) << "at " << i;
  }
}

TEST_F(ForgixConnector, TheCaptureDescribesTheDirectConnection) {
  CaptureForgixConnection capture;
  {
    kelvo::platform::testing::LogCapture logs("debug");
    // Before a request has filled the capture, get() returns nothing and says so at debug level.
    // The inner scope ends the log capture before the request is made.
    EXPECT_FALSE(capture.get({}));
    EXPECT_TRUE(logs.contains("no loader was set on the CaptureForgixConnection"));
  }
  runtime_api::Extensions extensions;
  extensions.insert(capture);
  ASSERT_TRUE(fetch("/conn", std::move(extensions)));
  const auto metadata = capture.get({});
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->is_proxied);
  EXPECT_EQ(metadata->remote_addr, fmt::format("127.0.0.1:{}", nginx->port()));
  // The local port is chosen by the system, so only its form can be checked. A missing address
  // becomes an empty string, which fails the match instead of throwing.
  EXPECT_THAT(metadata->local_addr.value_or(""), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
}

TEST_F(ForgixConnector, TheTimingCellKeepsTheFirstElapsedTime) {
  CaptureHttpAttemptTelemetry cell;
  runtime_api::Extensions extensions;
  extensions.insert(cell);
  // The cloned extensions carry the same cell, so both requests report to it. Had the second
  // overwritten the first, the cell would hold 600 - 300 = 300 ms instead of 100.
  ASSERT_TRUE(fetch("/conn", extensions.clone_cloneable()));
  ASSERT_TRUE(fetch("/conn", std::move(extensions)));
  // The first call read the source at 0 and 100 ms, the second at 300 and 600 ms.
  EXPECT_EQ(cell.connection_acquire_duration(), types::Duration::from_millis(100));
}

TEST_F(ForgixConnector, OffersTheSdkTlsConfigurationThroughTheTlsLayer) {
  // This layer records the handshake and passes the bytes on unencrypted, which is why an https
  // URL can be answered by the plain nginx. It reports http/1.1 as the negotiated protocol, the
  // one nginx speaks here.
  auto tls = std::make_shared<http::testing::RecordingTlsConnector>("http/1.1");
  ConnectorBuilder builder;
  // The builder holds only a pointer; the fixture's clock has to outlive the connector built from
  // it.
  builder.clock = &clock;
  builder.tls = tls;
  const auto connector = build_connector(builder, {}).value();
  auto answer = kelvo::platform::testing::run(
      io, get(*connector, fmt::format("https://127.0.0.1:{}/conn", nginx->port()), runtime_api::Extensions()));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(tls->handshakes().size(), 1u);
  const auto& handshake = tls->handshakes()[0];
  // The host alone, without the port.
  EXPECT_EQ(handshake.server_name, "127.0.0.1");
  // The vectors are compared in order, so a change of preference fails the test just as a missing
  // or added suite does.
  EXPECT_EQ(handshake.config.provider.cipher_suites,
            (std::vector<std::string>{
                "TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(handshake.config.provider.key_exchange_groups,
            (std::vector<std::string>{"X25519MLKEM768", "X25519", "secp256r1", "secp384r1"}));
  EXPECT_EQ(handshake.config.versions, (std::vector{http::TlsVersion::Tls12, http::TlsVersion::Tls13}));
  EXPECT_EQ(handshake.config.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(ForgixConnector, HttpsToAPlainHttpServerFailsAsIoWithoutFallingBack) {
  ConnectorBuilder builder;
  // No TLS layer is set, so the connector makes its own, and a real ClientHello reaches a server
  // that expects plain HTTP.
  builder.clock = &clock;
  const auto connector = build_connector(builder, {}).value();
  auto answer = kelvo::platform::testing::run(
      io, get(*connector, fmt::format("https://127.0.0.1:{}/conn", nginx->port()), runtime_api::Extensions()));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("kind: Io"));
  // The request never went out in plain text: nginx served no /conn.
  const auto served = fetch("/conn");
  ASSERT_TRUE(served);
  EXPECT_THAT(served->body, MatchesRegex("[0-9]+ 1"));
}

// Trust settings the TLS client cannot be built from fail the build, and
// the default client's configuration check with it.
TEST(ForgixConnectorBuilder, TrustSettingsThatCannotBeMetFailTheBuild) {
  struct Case {
    std::string name;
    std::vector<std::string> custom_roots;
    std::vector<std::string> additional_server_names;
    std::string error;
  };
  // The first two cases fail while the PEM text is read; the third is well-formed PEM whose
  // content is no certificate, hence another message. In the last, no root is given from either
  // source, so there is nothing to verify the additional name against.
  const std::vector<Case> cases = {
      {"bad base64",
       {"-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n"},
       {},
       "valid PEM certificate"},
      {"no END line", {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n"}, {}, "valid PEM certificate"},
      {"not a certificate",
       {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"},
       {},
       "cert parsable"},
      {"no root for the additional names",
       {},
       {"alt.test"},
       "at least one root certificate was provided as a trust anchor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorBuilder builder;
    // Leaves out the host's store, so the outcome does not depend on the machine; in the last case
    // the host's roots could otherwise serve as trust anchors.
    builder.trust.native_roots = false;
    builder.trust.custom_roots = c.custom_roots;
    builder.trust.additional_server_names = c.additional_server_names;
    const auto built = build_connector(builder, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error()->display(), c.error);
    // The same builder given to the default client has to yield the same error text when its
    // configuration is checked, before a request is made.
    const auto checked =
        DefaultHttpClient(4, builder)
            .validate_base_client_config(runtime_api::RuntimeComponentsBuilder("test"), types::ConfigBag());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error()->display(), c.error);
  }
}

// The warnings written, with the thread each was written on.
class ThreadNotingSink final : public kelvo::platform::log::Sink {
 public:
  // Owned copies of the text, so a line can still be read after write() has returned.
  struct Line {
    std::string target;
    std::string message;
    std::thread::id thread;
  };
  void write(const kelvo::platform::log::Record& record) override {
    // Warnings may be written on a pool thread while the test's thread reads, so both sides take
    // the lock.
    std::lock_guard lock(mutex_);
    lines_.push_back({std::string(record.target), std::string(record.message), std::this_thread::get_id()});
  }
  // Returns a copy made under the lock, so the caller can walk through it without holding the
  // lock.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Builds two connectors over the roots of `cert_file`, then makes each
// start a TLS handshake with a peer that hangs up, and exits 0 when the
// builds read no roots and the handshakes read them once, on the blocking
// pool: the build target's warnings were one "none found" and, when
// `loading_errors`, one naming the loader's errors, none on this thread.
[[noreturn]] void handshake_twice_and_judge_the_warnings(const char* cert_file, bool loading_errors) {
  ::setenv("SSL_CERT_FILE", cert_file, 1);
  ::unsetenv("SSL_CERT_DIR");
  // Filter and sink are in place before the first build, so a warning written during a build is
  // seen too. This pointer stays here to read the lines back.
  const auto sink = std::make_shared<ThreadNotingSink>();
  kelvo::platform::log::set_filter(kelvo::platform::log::Filter::parse("warn"));
  kelvo::platform::log::set_sinks({sink});
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back for the URL below.
  boost::asio::ip::tcp::acceptor hangs_up(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  kelvo::platform::async::BlockingPool pool(1);
  ConnectorBuilder builder;
  builder.blocking_pool = &pool;
  std::vector<runtime_api::SharedHttpConnector> connectors;
  for (int build = 0; build < 2; ++build) {
    auto built = build_connector(builder, {});
    // The exit code tells the parent where it went wrong: 2 for a failed build, 3 for a warning
    // written during the builds, 4 for a request that was answered, 1 for the wrong set of
    // warnings.
    if (!built) std::_Exit(2);
    connectors.push_back(std::move(*built));
  }
  if (!sink->lines().empty()) std::_Exit(3);
  const std::string url = fmt::format("https://127.0.0.1:{}/", hangs_up.local_endpoint().port());
  for (const auto& connector : connectors) {
    // One accept serves one connection, so each connector needs its own. The accepted socket is
    // destroyed when the empty handler returns, which closes the connection and makes the client's
    // handshake fail.
    hangs_up.async_accept([](boost::system::error_code, boost::asio::ip::tcp::socket) {});
    if (kelvo::platform::testing::run(io, get(*connector, url, runtime_api::Extensions()))) std::_Exit(4);
  }
  std::size_t none_found = 0;
  std::size_t error_lists = 0;
  std::size_t others = 0;
  for (const auto& line : sink->lines()) {
    // A warning from another target or from this thread counts against the result: roots read on
    // the calling thread would block the event loop.
    if (line.target != "qiz_forgix_http_client::client::tls::tls_provider::build_connector" ||
        line.thread == std::this_thread::get_id()) {
      ++others;
    } else if (line.message == "no native root CA certificates found!") {
      ++none_found;
    } else if (line.message.starts_with("native root CA certificate loading errors: [")) {
      ++error_lists;
    } else {
      ++others;
    }
  }
  // The whole conjunction is the condition of the last "? 0 : 1". With a missing bundle, one "none
  // found", one error list and no others give 0; had each connector read the roots itself,
  // none_found would be 2 and the result 1. _Exit ends the process without running destructors or
  // exit handlers.
  std::_Exit(none_found == 1 && error_lists == (loading_errors ? 1u : 0u) && others == 0 ? 0 : 1);
}

// The host's roots are read once per process, so each case runs in a fresh
// one, whose roots come from SSL_CERT_FILE.
TEST(ForgixConnectorBuilder, NativeRootsLoadOnceOnThePoolAtTheFirstHandshakeAndWarnWhenThereAreNone) {
  struct Case {
    const char* name;
    const char* cert_file;
    bool loading_errors;
  };
  // An empty file can be read without error but holds no certificates, so there is only the "none
  // found" warning. A path that does not exist adds the loader's error to it.
  const Case cases[] = {
      {"empty bundle", "/dev/null", false},
      {"missing bundle", "/nonexistent/kelvo-roots.pem", true},
  };
  // In this style GoogleTest runs the test binary anew for the child instead of only forking, so
  // the child does not inherit roots already loaded or a parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(handshake_twice_and_judge_the_warnings(c.cert_file, c.loading_errors), ::testing::ExitedWithCode(0),
                "");
  }
}

TEST(ForgixConnectorBuilder, ATunnelledHandshakeIsTracedInTheRequestsSpanAndNeedsAHost) {
  boost::asio::io_context io;
  kelvo::platform::async::ManualClock clock;
  auto tls = std::make_shared<http::testing::RecordingTlsConnector>("http/1.1");
  // Built directly rather than through build_connector, so connect_over() can be called as if a
  // proxy tunnel were already open.
  const auto service = connect_service(http::tcp_connector(clock), tls, sdk_tls_config(default_crypto_provider()));
  kelvo::platform::testing::LogCapture logs("trace");
  const kelvo::platform::log::Span call(kelvo::platform::log::Level::Debug, "test", "call");
  // No byte of the tunnel is touched: the handshake is refused first.
  auto connected =
      kelvo::platform::testing::run(io, service->connect_over(nullptr, http::Origin{"https", "", 443}, call));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().to_string(), "missing host in URI for TLS handshake");
  // The missing host is found before the TLS layer is asked for anything, which is also why a null
  // stream will do.
  EXPECT_TRUE(tls->handshakes().empty());
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) {
    // The trace line is written even though the handshake is refused, and it has to carry the span
    // handed to connect_over().
    return line.level == kelvo::platform::log::Level::Trace &&
           line.target == "qiz_forgix_http_client::client::tls::tls_provider::connect" &&
           line.message == "tunneling HTTPS over proxy" && line.span_names() == std::vector<std::string>{"call"};
  }));
}

// The connections and the request headers share one reading of the proxy
// settings, so a setting that is dropped is warned about once per build, in
// the span of the call that builds.
TEST(ForgixConnectorBuilder, AProxySettingThatIsNoUrlIsWarnedAboutOncePerBuildInTheCallersSpan) {
  ConnectorBuilder builder;
  // The setting comes from a map, not from the process's environment. It has a scheme but no host,
  // so it cannot be used as a proxy URL.
  builder.proxy = ProxyConfig{ProxyConfig::FromEnvironment{types::Env::from_map({{"HTTP_PROXY", "http://"}})}};
  builder.tls = std::make_shared<http::testing::RecordingTlsConnector>("http/1.1");
  kelvo::platform::testing::LogCapture logs("debug");
  const kelvo::platform::log::Span call(kelvo::platform::log::Level::Debug, "test", "call");
  // A setting that cannot be used is dropped with a warning; the build itself still succeeds.
  ASSERT_TRUE(build_connector(builder, call));
  std::vector<std::vector<std::string>> warnings;
  for (const auto& line : logs.lines()) {
    if (line.message == "ignoring the HTTP proxy setting: it is not a URL") warnings.push_back(line.span_names());
  }
  // One comparison checks both rules: a second reading of the settings would add a second entry,
  // and a warning outside the caller's span would change the names.
  EXPECT_EQ(warnings, std::vector<std::vector<std::string>>{{"call"}});
}

// The program's TLS client under the builder's trust settings, against
// gnutls-serv with certificates of the test's own root.
class ForgixTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(kelvo::platform::testing::make_temp_dir("forgix-tls"));
    auto made = http::testing::make_test_pki(*dir);
    ASSERT_TRUE(made) << made.error().to_string();
    pki = new http::testing::TestPki(*made);
    std::ifstream root(pki->root);
    root_pem = new std::string(std::istreambuf_iterator<char>(root), {});
    // The order fixes the indexes used by Case::server: 0 is the certificate for localhost, 1 the
    // one for alt.test.
    for (const auto* chain : {&pki->server, &pki->alt_name}) {
      auto server = http::testing::start_gnutls_serv(*chain, pki->key, false);
      ASSERT_TRUE(server) << server.error().to_string();
      servers.push_back(std::move(*server));
    }
  }
  static void TearDownTestSuite() {
    // The servers are released before the directory that holds their certificates and key is
    // removed.
    servers.clear();
    std::filesystem::remove_all(*dir);
    delete root_pem;
    delete pki;
    delete dir;
  }

  static inline std::filesystem::path* dir = nullptr;
  static inline http::testing::TestPki* pki = nullptr;
  static inline std::string* root_pem = nullptr;
  static inline std::vector<std::unique_ptr<http::testing::PeerProcess>> servers;
  boost::asio::io_context io;
};

TEST_F(ForgixTls, TrustsWhatTheBuilderSays) {
  struct Case {
    std::string name;
    std::size_t server;  // 0: for localhost, 1: for alt.test only
    bool native_roots;
    bool test_root;
    std::vector<std::string> additional_server_names;
    std::string error;  // empty: answered
  };
  // Each case connects to localhost. The certificate for alt.test alone is accepted once one of
  // the additional names matches, even the second in the list; when none does, the error speaks of
  // localhost, the name asked for. The test's root is not in the host's store, so the host's roots
  // alone end in an unknown issuer.
  const std::vector<Case> cases = {
      {"the test root trusted", 0, false, true, {}, ""},
      {"valid for an additional name", 1, false, true, {"other.test", "alt.test"}, ""},
      {"valid for none of the names", 1, false, true, {"other.test"}, "not valid for name localhost"},
      {"the host's roots alone", 0, true, false, {}, "invalid peer certificate: unknown issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorBuilder builder;
    builder.trust.native_roots = c.native_roots;
    if (c.test_root) builder.trust.custom_roots = {*root_pem};
    builder.trust.additional_server_names = c.additional_server_names;
    // A new connector for each case, so no connection opened under an earlier case's trust
    // settings can be reused.
    const auto connector = build_connector(builder, {}).value();
    auto answer = kelvo::platform::testing::run(
        io,
        get(*connector, fmt::format("https://localhost:{}/", servers[c.server]->port()), runtime_api::Extensions()));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error(), ::testing::HasSubstr(c.error));
    }
  }
}

// Reads what the one client that connects to `acceptor` sends until `server`
// has its ClientHello, then hangs up.
Awaitable<void> record_client_hello(boost::asio::ip::tcp::acceptor& acceptor,
                                    kelvo::platform::tls::testing::ScriptedServer& server) {
  auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
  std::array<std::uint8_t, 4096> buffer{};
  // A ClientHello may arrive in several reads, so bytes are fed to the server until it has a whole
  // one. Returning then destroys the socket, and that hang-up is what ends the client's request;
  // otherwise the test would wait for an answer that never comes.
  while (server.client_hellos().empty()) {
    auto [ec, read] =
        co_await socket.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
    // If the client closes early, no hello is recorded and the test's size check reports it.
    if (ec) co_return;
    server.receive(std::span(buffer).first(read));
  }
}

TEST_F(ForgixTls, TheClientHelloOffersTheSdkSuitesVersionsAlpnAndGroups) {
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // A HelloRetryRequest, were its answer ever sent: no key share is looked at.
  kelvo::platform::tls::testing::ScriptedServer server({.retries = 1});
  // Runs on the same io_context that run() drives below, so the accept and the request make
  // progress together. It holds acceptor and server by reference; both are declared before it and
  // stay alive while the request runs.
  boost::asio::co_spawn(io, record_client_hello(acceptor, server), boost::asio::detached);
  const auto connector = build_connector(ConnectorBuilder{}, {}).value();
  const auto answer = kelvo::platform::testing::run(
      io, get(*connector, fmt::format("https://localhost:{}/", acceptor.local_endpoint().port()),
              runtime_api::Extensions()));
  ASSERT_FALSE(answer);
  ASSERT_EQ(server.client_hellos().size(), 1u);
  const auto& hello = server.client_hellos()[0];
  // TLS13_AES_256_GCM_SHA384, TLS13_AES_128_GCM_SHA256, then ECDHE with
  // ECDSA AES-256-GCM, AES-128-GCM, with RSA the same and ChaCha20-Poly1305.
  EXPECT_EQ(hello.cipher_suites, (std::vector<std::uint16_t>{0x1302, 0x1301, 0xc02c, 0xc02b, 0xc030, 0xc02f, 0xcca8}));
  // TLS 1.3, then TLS 1.2: the newest comes first on the wire, although the configuration lists
  // 1.2 first.
  EXPECT_EQ(hello.versions, (std::vector<std::uint16_t>{0x0304, 0x0303}));
  EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // X25519MLKEM768, X25519, secp256r1, secp384r1.
  EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));
  EXPECT_EQ(hello.server_name, "localhost");
}

// The program's TLS client, counting its handshakes.
class CountingTls final : public http::TlsConnector {
 public:
  explicit CountingTls(std::shared_ptr<http::TlsConnector> inner) : inner_(std::move(inner)) {}

  std::size_t handshakes() const { return handshakes_; }

  // TlsConnector
  Awaitable<kelvo::platform::Result<http::TlsSession>> handshake(std::unique_ptr<http::Stream> stream,
                                                                 const std::string& server_name,
                                                                 const http::TlsClientConfig& config) override {
    // Counted before the inner handshake is awaited, so one that fails counts as well.
    ++handshakes_;
    co_return co_await inner_->handshake(std::move(stream), server_name, config);
  }

 private:
  std::shared_ptr<http::TlsConnector> inner_;
  // A plain integer, so handshakes have to be started and counted on one thread.
  std::size_t handshakes_ = 0;
};

// Lets a detached coroutine hand back its result: the answer stays empty until the request is
// over, whether it succeeded or failed. The connector and the answer slot are references and must
// stay where they are until then.
Awaitable<void> get_into(const runtime_api::HttpConnector& connector, std::string url,
                         runtime_api::Extensions extensions,
                         std::optional<std::expected<Answer, std::string>>& answer) {
  answer = co_await get(connector, std::move(url), std::move(extensions));
}

// The SDK's connector against lighttpd over TLS, which offers h2 (or, for
// the second front, only HTTP/1.1) through ALPN; /proto.sh answers the
// protocol the request came in.
class Http2OverTls : public ::testing::Test {
 protected:
  // The values are indexes into fronts, so they must follow the order of the loop in
  // SetUpTestSuite: h2 first, then HTTP/1.1 only.
  enum Front { kH2, kHttp11 };

  static void SetUpTestSuite() {
    dir = new std::filesystem::path(kelvo::platform::testing::make_temp_dir("http2-over-tls"));
    auto made = http::testing::make_test_pki(*dir);
    ASSERT_TRUE(made) << made.error().to_string();
    pki = new http::testing::TestPki(*made);
    for (const bool http2 : {true, false}) {
      auto front = http::testing::start_lighttpd_tls({pki->server, pki->key, 0, std::nullopt, http2});
      ASSERT_TRUE(front) << front.error().to_string();
      const auto www = (*front)->dir() / "www";
      // The doubled backslashes leave the escapes for the shell's printf, which writes the header,
      // an empty line and the protocol. The variable is expanded when the script runs for a
      // request, not when it is written. Each temporary stream closes its file at the end of the
      // statement.
      std::ofstream(www / "proto.sh") << "printf 'Content-Type: text/plain\\r\\n\\r\\n%s' \"$SERVER_PROTOCOL\"\n";
      std::ofstream(www / "small.txt") << "small";
      std::ofstream big(www / "big.bin", std::ios::binary);
      for (std::size_t i = 0; i < kBigSize; ++i) big.put(static_cast<char>((i * 7919) >> 5));
      fronts.push_back(std::move(*front));
    }
  }
  static void TearDownTestSuite() {
    fronts.clear();
    std::filesystem::remove_all(*dir);
    delete pki;
    delete dir;
  }

  Http2OverTls() {
    std::ifstream root(pki->root);
    builder.trust.native_roots = false;
    builder.trust.custom_roots = {std::string(std::istreambuf_iterator<char>(root), {})};
    // The builder's own TLS client is replaced by the counting one, so the verifier has to be made
    // from the same trust settings, and only after they are filled in above.
    tls = std::make_shared<CountingTls>(
        http::tls_client(kelvo::platform::tls::default_provider(), certificate_verifier(builder.trust).value()));
    builder.tls = tls;
    connector = build_connector(builder, {}).value();
  }
  ~Http2OverTls() override {
    // An h2 connection's task still queued when the io_context dies keeps
    // the connection alive (ASan reports it): let it see the pool go first.
    connector.reset();
    // A context that has stopped runs nothing until it is restarted. poll() then runs the handlers
    // that are ready and returns without waiting for more.
    io.restart();
    io.poll();
  }

  static std::string url(Front front, std::string_view path) {
    return fmt::format("https://127.0.0.1:{}{}", fronts[front]->port(), path);
  }

  // The answer and the local address of the connection it came on.
  std::pair<std::expected<Answer, std::string>, std::string> fetch(Front front, std::string_view path) {
    CaptureForgixConnection capture;
    runtime_api::Extensions extensions;
    extensions.insert(capture);
    auto answer = kelvo::platform::testing::run(io, get(**connector, url(front, path), std::move(extensions)));
    const auto metadata = capture.get({});
    // The local address includes the port the system chose, so while a connection to a front stays
    // open its address tells it apart from others to that front.
    return {std::move(answer), metadata ? metadata->local_addr.value_or("") : ""};
  }

  static constexpr std::size_t kBigSize = 1 << 20;
  static inline std::filesystem::path* dir = nullptr;
  static inline http::testing::TestPki* pki = nullptr;
  static inline std::vector<std::unique_ptr<http::testing::PeerProcess>> fronts;
  boost::asio::io_context io;
  ConnectorBuilder builder;
  std::shared_ptr<CountingTls> tls;
  // Optional so that the destructor can drop the connector, and the pool with it, while the
  // io_context is still there to run what is left.
  std::optional<runtime_api::SharedHttpConnector> connector;
};

TEST_F(Http2OverTls, TheNegotiatedProtocolCarriesALargeBodyAndManyRequestsOnOneHandshake) {
  struct Case {
    Front front;
    std::string protocol;
  };
  for (const auto& c : {Case{kH2, "HTTP/2.0"}, Case{kHttp11, "HTTP/1.1"}}) {
    SCOPED_TRACE(c.protocol);
    // The counter covers the whole test, so the second front is judged by the difference: the
    // count goes from 1 to 2, again one handshake.
    const auto before = tls->handshakes();
    const auto [protocol, connection] = fetch(c.front, "/proto.sh");
    ASSERT_TRUE(protocol) << protocol.error();
    EXPECT_EQ(protocol->body, c.protocol);
    const auto [big, big_connection] = fetch(c.front, "/big.bin");
    ASSERT_TRUE(big) << big.error();
    ASSERT_EQ(big->body.size(), kBigSize);
    for (std::size_t i = 0; i < kBigSize; ++i) {
      ASSERT_EQ(big->body[i], static_cast<char>((i * 7919) >> 5)) << "at " << i;
    }
    // With the protocol and the large body before it, this makes 100 requests on each front.
    for (int i = 0; i < 98; ++i) {
      const auto [small, small_connection] = fetch(c.front, "/small.txt");
      ASSERT_TRUE(small) << small.error();
      ASSERT_EQ(small->body, "small");
      ASSERT_EQ(small_connection, connection);
    }
    EXPECT_EQ(big_connection, connection);
    EXPECT_EQ(tls->handshakes() - before, 1u);
  }
}

TEST_F(Http2OverTls, EightConcurrentRequestsShareOneConnection) {
  // Opens the connection first, so the eight requests find one already negotiated as h2 to share.
  const auto [first, connection] = fetch(kH2, "/proto.sh");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->body, "HTTP/2.0");
  // Sized once and never changed: each coroutine writes through a reference to its element, which
  // growth would leave dangling.
  std::vector<std::optional<std::expected<Answer, std::string>>> answers(8);
  std::vector<CaptureForgixConnection> captures(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    runtime_api::Extensions extensions;
    extensions.insert(captures[i]);
    boost::asio::co_spawn(io, get_into(**connector, url(kH2, "/proto.sh"), std::move(extensions), answers[i]),
                          boost::asio::detached);
  }
  // Until every answer is in; the connection itself stays open.
  io.restart();
  // Steps one handler at a time, as the open connection may keep work pending and run() might then
  // not return. The test is on the optional, so a failed request counts as finished too. A result
  // of 0 from run_one() means no work is left; the loop then ends and the checks below report the
  // missing answer.
  while (std::ranges::any_of(answers, [](const auto& answer) { return !answer; }) && io.run_one() != 0) {
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].has_value());
    ASSERT_TRUE(*answers[i]) << answers[i]->error();
    EXPECT_EQ((*answers[i])->body, "HTTP/2.0");
    const auto metadata = captures[i].get({});
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->local_addr.value_or(""), connection);
  }
  // One handshake covers all nine requests, the first included.
  EXPECT_EQ(tls->handshakes(), 1u);
}

// A body that gives `content` in 64 KiB pieces, each after a Pending whose
// waker it calls at once, and announces its length only when asked to.
class PiecewiseBody final : public types::BodyStream {
 public:
  PiecewiseBody(std::string content, bool exact_hint) : content_(std::move(content)), exact_hint_(exact_hint) {}

  types::Poll<types::Frame> poll_frame(const types::Waker& waker) override {
    // Checked before the flag is turned, so the end follows the last piece directly, and empty
    // content ends at the first poll.
    if (offset_ == content_.size()) return types::EndOfStream{};
    // Turns the flag at each poll with data left, so polls alternate between a piece and Pending.
    // The waker has to be called before Pending is returned: nothing else would have the body
    // polled again, and the upload would stall.
    if ((ready_ = !ready_)) {
      waker();
      return types::Pending{};
    }
    // substr() stops at the end of the content, so the last piece may be shorter. A body of 1 MiB
    // comes in 16 pieces.
    const std::string piece = content_.substr(offset_, 64 * 1024);
    offset_ += piece.size();
    return types::Frame{kelvo::platform::bytes::Bytes::copy_from(piece)};
  }
  types::SizeHint size_hint() const override {
    const std::uint64_t left = content_.size() - offset_;
    // Equal bounds state the exact number of bytes left; 0 with no upper bound tells the sender
    // nothing about the length.
    return exact_hint_ ? types::SizeHint{left, left} : types::SizeHint{0, std::nullopt};
  }

 private:
  std::string content_;
  bool exact_hint_;
  std::size_t offset_ = 0;
  bool ready_ = true;
};

// The parameter is PiecewiseBody's exact_hint, and it picks the path stored to as well.
class ForgixConnectorStreamedBodies : public ForgixConnector, public ::testing::WithParamInterface<bool> {};

TEST_P(ForgixConnectorStreamedBodies, ArriveByteForByte) {
  std::string content(kBigSize, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) >> 3);
  // The two variants share one nginx and its files, so each has its own path; neither can read
  // back what the other stored.
  const std::string path = GetParam() ? "/put/with-length.bin" : "/put/chunked.bin";
  runtime_api::HttpRequest put{"PUT",
                               runtime_api::Uri::parse(url(path)).value(),
                               {},
                               types::SdkBody::from_stream(std::make_unique<PiecewiseBody>(content, GetParam())),
                               {}};
  auto stored = kelvo::platform::testing::run(io, adapter.call(std::move(put)));
  ASSERT_TRUE(stored) << debug_text(stored.error());
  // nginx answers 201 for a file it creates but 204 for one it replaces, so each path may be
  // stored to only once per suite.
  EXPECT_EQ(stored->status, 201);
  const auto back = fetch(path);
  ASSERT_TRUE(back) << back.error();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of a megabyte each.
  EXPECT_TRUE(back->body == content);
}

// The returned names become the last part of the test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(, ForgixConnectorStreamedBodies, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithLength" : "Chunked"; });

}  // namespace
}  // namespace qiz::forgix::http_client
