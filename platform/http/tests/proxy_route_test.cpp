/*
 * Sends requests from the client to nginx, with a tinyproxy that demands credentials in between
 * where the settings say so. Both processes start once for the suite, while each case builds its
 * own client and proxy settings. The route is judged from two sides: the proxy's log must gain a
 * connection, and the client's own capture must say proxied. What nginx reports in its body then
 * shows whether the request was relayed, or came through a tunnel or directly.
 */
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

using ::testing::MatchesRegex;
using testing::PeerProcess;

// Its own network and mount namespaces: the hosts file names the origin.
const bool isolated = platform::testing::isolate_test_network();

// The matcher never proxies loopback, by address or as localhost, so the
// origin goes by another name.
constexpr std::string_view kOrigin = "origin.test";

struct Fetched {
  unsigned status = 0;
  std::string body;
  bool proxied = false;
};

// The capture writes into a local of this coroutine, whose frame keeps it alive across the awaits.
// The client is held by reference and must outlive the whole fetch.
Awaitable<Result<Fetched>> fetch(Client& client, Request request) {
  Fetched fetched;
  request.capture = [&fetched](const CapturedConnection& connection) { fetched.proxied = connection.info().proxied; };
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  fetched.status = response->status();
  for (;;) {
    auto frame = co_await response->next_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return fetched;
    fetched.body += **frame;
  }
}

// Counts over the whole log, which grows from case to case, so a single value says little: compare
// one taken before a request with one taken after.
std::size_t connect_lines(const PeerProcess& proxy) {
  const std::string log = testing::tinyproxy_log(proxy);
  std::size_t count = 0;
  for (auto at = log.find("Connect (file descriptor"); at != std::string::npos;
       at = log.find("Connect (file descriptor", at + 1)) {
    ++count;
  }
  return count;
}

// How the proxy settings and the request meet decides the route and what
// reaches nginx.
struct RouteCase {
  std::string name;
  std::string scheme;  // of the request: "https" goes through the recording TLS layer
  std::string_view host;
  bool credentials;    // the proxy URL carries user:secret
  bool no_proxy;       // NO_PROXY names the origin
  // Set on the request itself. It is sent in place of the credentials in the proxy URL.
  std::optional<std::string> own_proxy_authorization;
  unsigned status;
  // Must match the whole body, not a part of it. Checked for status 200 only, so the other cases
  // leave it empty.
  std::string body_pattern;  // of /hdr
  bool through_proxy;        // tinyproxy logs a connection and the capture says proxied

  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class HttpProxyRoute : public ::testing::TestWithParam<RouteCase> {
 protected:
  // The origin's name is made to resolve to loopback before any case uses it. A failed start
  // returns early and leaves nginx or proxy null.
  static void SetUpTestSuite() {
    platform::testing::resolve_to_loopback({std::string(kOrigin)});
    auto started_nginx = testing::start_nginx();
    ASSERT_TRUE(started_nginx) << started_nginx.error().to_string();
    nginx = std::move(*started_nginx);
    auto started_proxy = testing::start_tinyproxy(testing::ProxyCredentials{"user", "secret"});
    ASSERT_TRUE(started_proxy) << started_proxy.error().to_string();
    proxy = std::move(*started_proxy);
  }
  static void TearDownTestSuite() {
    proxy.reset();
    nginx.reset();
  }

  static inline std::unique_ptr<PeerProcess> nginx;
  static inline std::unique_ptr<PeerProcess> proxy;
  boost::asio::io_context io;
};

TEST_P(HttpProxyRoute, ReachesTheOriginAsTheSettingsSay) {
  const RouteCase& c = GetParam();
  // Stops here if the suite's setup failed, before either pointer is dereferenced.
  ASSERT_TRUE(nginx && proxy);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy->port());
  const std::string with_credentials =
      c.credentials ? proxy_url_with_credentials(proxy_url, "user", "secret") : proxy_url;
  ClientSettings settings;
  // Both slots hold the same proxy, so the request's scheme alone decides between relaying (http)
  // and a tunnel (https).
  settings.proxy = std::make_shared<const ProxyMatcher>(
      ProxyMatcher::from_slots({.http = with_credentials,
                                .https = with_credentials,
                                .all = "",
                                .no_proxy = c.no_proxy ? std::string(kOrigin) : ""},
                               {}));
  auto tls = std::make_shared<testing::RecordingTlsConnector>("http/1.1");
  Client client(async::real_clock(), settings,
                Connectors(tcp_connector(), https_connector(tcp_connector(), tls, TlsClientConfig{})));
  Request request("GET", fmt::format("{}://{}:{}/hdr", c.scheme, c.host, nginx->port()));
  if (c.own_proxy_authorization) request.headers.push_back({"Proxy-Authorization", *c.own_proxy_authorization});
  // Read before the request is sent, because the proxy has already logged the connections of
  // earlier cases.
  const std::size_t connects_before = connect_lines(*proxy);

  auto fetched = platform::testing::run(io, fetch(client, std::move(request)));

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(fetched->status, c.status);
  if (c.status == 200) {
    EXPECT_THAT(fetched->body, MatchesRegex(c.body_pattern));
  }
  // Any increase counts, not exactly one. For the direct cases the number must stay the same.
  EXPECT_EQ(connect_lines(*proxy) > connects_before, c.through_proxy);
  EXPECT_EQ(fetched->proxied, c.through_proxy);
  // An https request asks for one handshake even behind the proxy, and an http request for none.
  EXPECT_EQ(tls->handshakes().size(), c.scheme == "https" ? 1u : 0u);
}

// What nginx reports for a relayed request: tinyproxy has added its via value, with the version
// left open, and pa is empty although the client sent credentials to the proxy.
const std::string kRelayed = "via=1\\.1 .* \\(tinyproxy/[0-9.]+\\) pa=";

// The proxy tells missing credentials (407) from wrong ones (401), so OwnProxyAuthorizationKept
// shows that the request's header won over the valid user:secret in the settings. The tunnelled
// body equals the direct one, "via= pa=", because the proxy passes the tunnel's bytes on unread;
// the log and the capture tell these two routes apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpProxyRoute,
    ::testing::Values(
        RouteCase{"RelayedWithCredentials", "http", kOrigin, true, false, std::nullopt, 200, kRelayed, true},
        RouteCase{"RelayedWithoutCredentials", "http", kOrigin, false, false, std::nullopt, 407, "", true},
        RouteCase{"OwnProxyAuthorizationKept", "http", kOrigin, true, false, "Basic d3Jvbmc6d3Jvbmc=", 401, "", true},
        RouteCase{"TunnelledWithCredentials", "https", kOrigin, true, false, std::nullopt, 200, "via= pa=", true},
        RouteCase{"NoProxyGoesDirect", "http", kOrigin, true, true, std::nullopt, 200, "via= pa=", false},
        RouteCase{"LocalhostGoesDirect", "http", "localhost", true, false, std::nullopt, 200, "via= pa=", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::platform::http
