/*
 * Sends one GET per case to a loopback server through an https connector whose TLS layer records
 * its handshakes and answers with the case's protocol or failure. Client, server and test
 * coroutine share one io_context, which runs until the request ends. Each case then checks the
 * number of handshakes, what the first one was given, and whether the request was answered or
 * failed without reaching the server.
 */
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/recording_tls_connector.hpp"
#include "platform/http/tls.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::http {
namespace {

using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::RecordingTlsConnector;

const TlsClientConfig kConfig{
    .provider = {.cipher_suites = {"TLS13_AES_256_GCM_SHA384"},
                 .key_exchange_groups = {"X25519"},
                 .signature_algorithms = {"ED25519"}},
    .versions = {TlsVersion::Tls12, TlsVersion::Tls13},
    .alpn = {"h2", "http/1.1"},
};

// How the TLS layer answers decides what reaches the server.
struct HttpsCase {
  std::string name;
  std::string host;  // of the https URL; the loopback server's port
  std::optional<std::string> failure;
  std::string error;  // empty: the request is answered
  // 0 when the request fails before the TLS layer is asked, as for the host a_b.test.
  std::size_t handshakes;
  std::string alpn = "http/1.1";  // the TLS layer's answer
};

std::ostream& operator<<(std::ostream& out, const HttpsCase& c) { return out << c.name; }

class HttpsConnector : public ::testing::TestWithParam<HttpsCase> {
 protected:
  // The server goes first, then the drain runs what it left pending. Both need io and clock alive,
  // so this cannot wait for the members' destructors.
  void TearDown() override {
    server_slot.reset();
    platform::testing::drain(io);
  }

  boost::asio::io_context io;
  async::ManualClock clock;
  // Built from io and clock, so it must stay declared after them.
  std::optional<LoopbackServer> server_slot{std::in_place, io, clock};
  LoopbackServer& server = *server_slot;
};

Awaitable<Result<unsigned>> status_of(Client& client, std::string url) {
  auto response = co_await client.send(Request("GET", std::move(url)));
  if (!response) co_return std::unexpected(response.error());
  co_return response->status();
}

TEST_P(HttpsConnector, HandsTheServerNameAndConfigurationToTheTlsLayer) {
  const HttpsCase& c = GetParam();
  auto tls = std::make_shared<RecordingTlsConnector>(c.alpn, c.failure);
  Client client(clock, ClientSettings(), Connectors(tcp_connector(), https_connector(tcp_connector(), tls, kConfig)));
  server.reply(LoopbackServer::ok("hello"));
  auto status = platform::testing::run(io, status_of(client, fmt::format("https://{}:{}/", c.host, server.port())));
  // Fatal, so that handshakes()[0] below is read only when the expected number was recorded.
  ASSERT_EQ(tls->handshakes().size(), c.handshakes);
  if (c.handshakes > 0) {
    EXPECT_EQ(tls->handshakes()[0].server_name, c.host);
    EXPECT_EQ(tls->handshakes()[0].config, kConfig);
  }
  if (c.error.empty()) {
    ASSERT_TRUE(status) << status.error().to_string();
    EXPECT_EQ(*status, 200u);
    return;
  }
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().to_string(), HasSubstr(c.error));
  // HandshakeEof gets as far as the TLS layer, yet no request may have been written: the queued
  // reply stays unused.
  EXPECT_TRUE(server.received().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsConnector,
    ::testing::Values(HttpsCase{"Answered", "127.0.0.1", std::nullopt, "", 1},
                      HttpsCase{"HandshakeEof", "127.0.0.1", "tls handshake eof", "tls handshake eof", 1},
                      HttpsCase{"InvalidServerName", "a_b.test", std::nullopt,
                                "invalid server name for TLS handshake: a_b.test", 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvo::platform::http
