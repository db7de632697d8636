#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/testing/peer_process.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/testing/log_capture.hpp"
#include "platform/testing/netns.hpp"
#include "platform/testing/run.hpp"
#include "sdk/qiz-forgix-http-client/connector_builder.hpp"
#include "sdk/qiz-forgix-runtime-api/connection_capture.hpp"
#include "sdk/qiz-forgix-types/collect_body.hpp"

namespace qiz::forgix::http_client {
namespace {

namespace http = kelvo::platform::http;
using kelvo::platform::Awaitable;
using ::testing::MatchesRegex;

// Its own network and mount namespaces: the hosts file names the origin.
const bool isolated = kelvo::platform::testing::isolate_test_network();

// Loopback, by address or as localhost, never goes through a proxy, so the
// origin goes by another name.
constexpr std::string_view kOrigin = "origin.test";

struct Reached {
  std::uint16_t status = 0;
  std::string body;
  bool proxied = false;
};

Awaitable<std::expected<Reached, std::string>> get(runtime_api::SharedHttpConnector connector, std::string url,
                                                   std::optional<std::string> proxy_authorization) {
  runtime_api::CaptureForgixConnection capture;
  runtime_api::HttpRequest request{"GET", runtime_api::Uri::parse(url).value(), {}, types::SdkBody::empty(), {}};
  request.extensions.insert(capture);
  if (proxy_authorization) (void)request.headers.insert("proxy-authorization", *proxy_authorization);
  auto response = co_await connector->call(std::move(request));
  if (!response) co_return std::unexpected(debug_text(response.error()));
  auto body = co_await types::collect_body(std::move(response->body));
  if (!body) co_return std::unexpected((*body.error()).display());
  const auto metadata = capture.get({});
  co_return Reached{response->status, body->to_string(), metadata && metadata->is_proxied};
}

// The proxy variables (through an injected environment) or no proxy at all,
// and what reaches nginx's /hdr.
struct ProxyCase {
  std::string name;
  bool disabled;
  std::string variable;  // set to the proxy's URL
  bool credentials;      // the URL carries user:secret
  std::string scheme;
  std::optional<std::string> own_proxy_authorization;
  std::string no_proxy;
  std::uint16_t status;
  std::string body_pattern;
  bool proxied;
  std::string logged;  // a debug or trace line the call writes

  friend void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ForgixProxy : public ::testing::TestWithParam<ProxyCase> {
 protected:
  static void SetUpTestSuite() {
    kelvo::platform::testing::resolve_to_loopback({std::string(kOrigin)});
    auto started_nginx = http::testing::start_nginx();
    ASSERT_TRUE(started_nginx) << started_nginx.error().to_string();
    nginx = std::move(*started_nginx);
    auto started_proxy = http::testing::start_tinyproxy(http::testing::ProxyCredentials{"user", "secret"});
    ASSERT_TRUE(started_proxy) << started_proxy.error().to_string();
    proxy = std::move(*started_proxy);
  }
  static void TearDownTestSuite() {
    proxy.reset();
    nginx.reset();
  }

  static inline std::unique_ptr<http::testing::PeerProcess> nginx;
  static inline std::unique_ptr<http::testing::PeerProcess> proxy;
  boost::asio::io_context io;
};

std::size_t connects(const http::testing::PeerProcess& proxy) {
  const std::string log = http::testing::tinyproxy_log(proxy);
  std::size_t count = 0;
  for (auto at = log.find("Connect (file descriptor"); at != std::string::npos;
       at = log.find("Connect (file descriptor", at + 1)) {
    ++count;
  }
  return count;
}

TEST_P(ForgixProxy, RoutesAsTheSettingsSay) {
  const ProxyCase& c = GetParam();
  ASSERT_TRUE(nginx && proxy);
  const std::string proxy_url = c.credentials ? fmt::format("http://user:secret@127.0.0.1:{}", proxy->port())
                                              : fmt::format("http://127.0.0.1:{}", proxy->port());
  std::map<std::string, std::string> variables{{c.variable, proxy_url}};
  if (!c.no_proxy.empty()) variables["NO_PROXY"] = c.no_proxy;
  ConnectorBuilder builder;
  builder.proxy = c.disabled ? ProxyConfig{ProxyConfig::Disabled{}}
                             : ProxyConfig{ProxyConfig::FromEnvironment{types::Env::from_map(variables)}};
  builder.tls = std::make_shared<http::testing::RecordingTlsConnector>("http/1.1");
  const auto before = connects(*proxy);
  kelvo::platform::testing::LogCapture logs("trace");

  auto reached = kelvo::platform::testing::run(
      io, get(build_connector(builder, {}).value(), fmt::format("{}://{}:{}/hdr", c.scheme, kOrigin, nginx->port()),
              c.own_proxy_authorization));

  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->status, c.status);
  if (c.status == 200) {
    EXPECT_THAT(reached->body, MatchesRegex(c.body_pattern));
  }
  EXPECT_EQ(reached->proxied, c.proxied);
  EXPECT_EQ(connects(*proxy) > before, c.proxied);
  if (!c.logged.empty()) {
    EXPECT_TRUE(logs.contains(c.logged));
  }
}

const std::string kRelayed = "via=1\\.1 .* \\(tinyproxy/[0-9.]+\\) pa=";

INSTANTIATE_TEST_SUITE_P(, ForgixProxy,
                         ::testing::Values(ProxyCase{"DisabledIgnoresTheVariables", true, "HTTPS_PROXY", true, "https",
                                                     std::nullopt, "", 200, "via= pa=", false, ""},
                                           ProxyCase{"HttpRelayedWithCredentials", false, "HTTP_PROXY", true, "http",
                                                     std::nullopt, "", 200, kRelayed, true,
                                                     "added proxy authentication header for http://origin.test:"},
                                           ProxyCase{"HttpWithoutCredentials", false, "HTTP_PROXY", false, "http",
                                                     std::nullopt, "", 407, "", true, ""},
                                           ProxyCase{"HttpsTunnelled", false, "HTTPS_PROXY", true, "https",
                                                     std::nullopt, "", 200, "via= pa=", true, "tunneling HTTPS over proxy"},
                                           ProxyCase{"OwnProxyAuthorizationKept", false, "HTTP_PROXY", true, "http",
                                                     "Basic d3Jvbmc6d3Jvbmc=", "", 401, "", true, ""},
                                           ProxyCase{"NoProxyNamesTheHost", false, "HTTP_PROXY", true, "http",
                                                     std::nullopt, "origin.test", 200, "via= pa=", false, ""}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qiz::forgix::http_client
